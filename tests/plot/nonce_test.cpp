// Whole nonces against the known answers, in both scoop orders.
#include <gtest/gtest.h>

#include <cstring>

#include "plot/nonce.h"
#include "plot/shabal.h"
#include "tests/plot/known_answers.h"

namespace {

void expect_matches(const nonce_kat_s& k, const uint8_t* poc2, const uint8_t* poc1) {
    EXPECT_EQ(scalar_digest_hex(poc2, 262144), k.poc2_digest) << k.account_id << " " << k.nonce;
    EXPECT_EQ(scalar_digest_hex(poc1, 262144), k.poc1_digest) << k.account_id << " " << k.nonce;
    EXPECT_EQ(to_hex(poc2, 64), k.scoop0);
    EXPECT_EQ(to_hex(poc2 + 4095 * 64, 64), k.scoop4095);
}

// The known answers include account and nonce 0, a nonce with its top byte
// set, and all ones; outputs start at an odd address.
TEST(PlotNonce, KnownAnswersBothOrdersOddAddress) {
    auto kat = load_nonce_kat();
    ASSERT_GE(kat.size(), 5u);
    std::vector<uint8_t> a(262144 + 1), b(262144 + 1);
    for (auto& k : kat) {
        plot_nonce(k.account_id, k.nonce, a.data() + 1, true);
        plot_nonce(k.account_id, k.nonce, b.data() + 1, false);
        expect_matches(k, a.data() + 1, b.data() + 1);
    }
}

TEST(PlotNonce, InPlaceFallbackMatches) {
    auto kat = load_nonce_kat();
    // No answers read would compare nothing and pass.
    ASSERT_FALSE(kat.empty()) << "no known answers in " VG_TESTDATA_DIR "/nonces.txt";
    std::vector<uint8_t> a(262144 + 3), b(262144 + 3);
    for (size_t i = 0; i < kat.size(); i += 2) {
        plot_nonce_in_place(kat[i].account_id, kat[i].nonce, a.data() + 3, true);
        plot_nonce_in_place(kat[i].account_id, kat[i].nonce, b.data() + 3, false);
        expect_matches(kat[i], a.data() + 3, b.data() + 3);
    }
}

// PoC2 keeps every first half and takes the second half of PoC1 scoop
// 4095 - s; hash 0 of account 0, nonce 0 is the digest of 16 zero bytes.
TEST(PlotNonce, OrderRelationsAndSeed) {
    std::vector<uint8_t> p2(262144), p1(262144);
    plot_nonce(0, 0, p2.data(), true);
    plot_nonce(0, 0, p1.data(), false);
    for (int s = 0; s < 4096; s++) {
        ASSERT_EQ(memcmp(&p2[64 * s], &p1[64 * s], 32), 0) << s;
        ASSERT_EQ(memcmp(&p2[64 * s + 32], &p1[64 * (4095 - s) + 32], 32), 0) << s;
    }
    EXPECT_EQ(memcmp(&p2[2047 * 64 + 32], &p1[2048 * 64 + 32], 32), 0);

    // Undo the final XOR on hash 0 (bytes 262112..262143): F is the digest
    // of the whole work area, so recompute hash 0 and compare via XOR.
    uint8_t zero[16] = {};
    std::vector<uint8_t> h0 = from_hex(scalar_digest_hex(zero, 16));
    uint8_t f[32];
    for (int i = 0; i < 32; i++) f[i] = p1[262112 + i] ^ h0[i];
    // The same F must explain hash 1 too: hash 1 = Shabal(hash 0 ‖ seed).
    uint8_t in1[48] = {};
    memcpy(in1, h0.data(), 32);
    std::vector<uint8_t> h1 = from_hex(scalar_digest_hex(in1, 48));
    for (int i = 0; i < 32; i++) EXPECT_EQ(p1[262080 + i] ^ h1[i], f[i]) << i;

    // A byte-swapped nonce number is a different nonce.
    std::vector<uint8_t> x(262144), y(262144);
    plot_nonce(5, 0x8000000000000001ull, x.data(), true);
    plot_nonce(5, 0x0100000000000080ull, y.data(), true);
    EXPECT_NE(memcmp(x.data(), y.data(), 262144), 0);
}

}  // namespace
