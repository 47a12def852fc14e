// The device listing and presets, over a scripted OpenCL table (several
// platforms and devices) and over the real driver.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/gpu/gpu_test_support.h"

namespace {

// One scripted device; fake_device_info answers the type and name queries from it.
struct fake_device_s {
  cl_device_type type;
  std::string name;
};

// Platform p has devices[p]; platform 2's device query fails. Platform 3
// reports more devices than the listing has room for.
const std::vector<std::vector<fake_device_s>> fake_platforms = {
    {{CL_DEVICE_TYPE_CPU, "cpu0"},
     {CL_DEVICE_TYPE_GPU, "GeForce GTX 1080 Ti"},
     {CL_DEVICE_TYPE_GPU, "GeForce GTX 1080"}},
    {{CL_DEVICE_TYPE_GPU, "Other GPU"}, {CL_DEVICE_TYPE_GPU, std::string(70, 'x')}},
    {},
    std::vector<fake_device_s>(40, {CL_DEVICE_TYPE_GPU, "Many"}),
};
// Two more than fake_platforms holds, so handles 4 and 5 exist only in the count; a device query
// on either lands in queried_beyond_room.
const cl_uint kReportedPlatforms = 6;
// Counts device queries for a platform index past fake_platforms; list_fake zeroes it, and the
// listing test expects it to stay 0.
int queried_beyond_room;

// Handles are plain integers cast to pointers and never dereferenced; platform 2 is 0x1002, and
// subtracting 0x1000 recovers the index.
cl_platform_id platform_handle(size_t p) { return reinterpret_cast<cl_platform_id>(0x1000 + p); }
cl_device_id device_handle(size_t p, size_t d)
{
  // Packs both indexes into one value, with 256 device slots per platform: platform 1, device 1
  // gives 0x100101.
  return reinterpret_cast<cl_device_id>(0x100000 + p * 0x100 + d);
}
const fake_device_s& device_of(cl_device_id id)
{
  // Inverse of device_handle: 0x100101 - 0x100000 = 0x101, so platform 1 and device 1. Only valid
  // for ids that device_handle made.
  const uintptr_t v = reinterpret_cast<uintptr_t>(id) - 0x100000;
  return fake_platforms[v / 0x100][v % 0x100];
}

// Follows the driver convention: it writes at most n handles but always reports all 6, so a caller
// with room for fewer still learns the full count. The last two handles have no entry in
// fake_platforms.
cl_int CL_API_CALL fake_platform_ids(cl_uint n, cl_platform_id* out, cl_uint* count)
{
  for (cl_uint p = 0; p < n && p < kReportedPlatforms; p++)
    out[p] = platform_handle(p);
  *count = kReportedPlatforms;
  return CL_SUCCESS;
}

// Declared ahead because fake_platform_info uses it before its definition.
cl_int fake_text(const std::string& text, size_t size, void* out, size_t* size_ret);

cl_int CL_API_CALL fake_platform_info(cl_platform_id p, cl_platform_info, size_t size, void* out,
                                      size_t* size_ret)
{
  // Every platform query gets the same text, "P" plus the index, such as "P2"; hence log lines
  // like "0: P0 / P0 / P0".
  return fake_text("P" + std::to_string(reinterpret_cast<uintptr_t>(p) - 0x1000), size, out, size_ret);
}

cl_int CL_API_CALL fake_device_ids(cl_platform_id pid, cl_device_type, cl_uint n, cl_device_id* out,
                                   cl_uint* count)
{
  const size_t p = reinterpret_cast<uintptr_t>(pid) - 0x1000;
  // Platforms 4 and 5 are reported but have no devices table.
  if (p >= fake_platforms.size()) {
    queried_beyond_room++;
    return CL_INVALID_PLATFORM;
  }
  // Platform 2 has no devices and answers as drivers do when there are none; the listing still
  // logs the platform line.
  if (fake_platforms[p].empty())
    return CL_DEVICE_NOT_FOUND;
  // Platform 3 reports all 40 devices even when n is smaller; the listing test expects entry 31
  // logged and no entry 32.
  for (cl_uint d = 0; d < n && d < fake_platforms[p].size(); d++)
    out[d] = device_handle(p, d);
  *count = (cl_uint)fake_platforms[p].size();
  return CL_SUCCESS;
}

// PoCL's device version: 65 bytes with its end.
const std::string kLongVersion = "OpenCL 3.0 PoCL 5.0+debian  Linux, None+Asserts, RELOC, LLVM 16.0";

// Like a driver: a text is told its size when asked with no room, and a
// text that does not fit is an error, nothing written.
cl_int fake_text(const std::string& text, size_t size, void* out, size_t* size_ret)
{
  // The size is stored before the room is checked, so a caller refused for lack of room can retry
  // with the right size. A 70-byte name reports 71.
  if (size_ret)
    *size_ret = text.size() + 1;
  if (!out)
    return CL_SUCCESS;
  // Too small a buffer gets an error and no bytes, so a reader with a fixed 64-byte buffer cannot
  // read the 70-byte name whole.
  if (text.size() + 1 > size)
    return CL_INVALID_VALUE;
  memcpy(out, text.c_str(), text.size() + 1);
  return CL_SUCCESS;
}

cl_int CL_API_CALL fake_device_info(cl_device_id id, cl_device_info what, size_t size, void* out,
                                    size_t* size_ret)
{
  const fake_device_s& dev = device_of(id);
  // Numeric answers are the same for every device: 4 GiB global, 48 KiB local, work groups of
  // 1024, 1 GiB per allocation. The log shows them as 4096 MB, 48 KB and 1024 MB.
  uint64_t v = 0;
  switch (what) {
    case CL_DEVICE_TYPE: v = dev.type; break;
    case CL_DEVICE_GLOBAL_MEM_SIZE: v = 4ull << 30; break;
    case CL_DEVICE_LOCAL_MEM_SIZE: v = 48 << 10; break;
    case CL_DEVICE_MAX_WORK_GROUP_SIZE: v = 1024; break;
    case CL_DEVICE_MAX_MEM_ALLOC_SIZE: v = 1ull << 30; break;
    case CL_DEVICE_NAME: return fake_text(dev.name, size, out, size_ret);
    // Only the device with the 70-character name gets the long version; all others report "v1".
    case CL_DEVICE_VERSION: return fake_text(dev.name.size() == 70 ? kLongVersion : "v1", size, out, size_ret);
    // Any other text query also gets "v1", which gives the ", v1, v1" endings in the log lines.
    default: return fake_text("v1", size, out, size_ret);
  }
  // A numeric query must pass exactly 8 bytes; any other size fails and nothing is written.
  if (size != 8)
    return CL_INVALID_VALUE;
  memcpy(out, &v, 8);
  return CL_SUCCESS;
}

// Result of one list_fake run: the count returned, the devices copied from g_gpu_devices, the
// names from the caller's buffers, and the captured stderr.
struct listing_s {
  int kept;
  std::vector<gpu_device_s> devices;
  std::vector<std::string> names;
  std::string log;
};

listing_s list_fake(int max, bool admit_cpu)
{
  // Loading comes first, so the table holds the loaded entries before four of them are replaced
  // for this call.
  opencl_load();
  opencl_table_guard guard;
  g_opencl_api.clGetPlatformIDs = fake_platform_ids;
  g_opencl_api.clGetPlatformInfo = fake_platform_info;
  g_opencl_api.clGetDeviceIDs = fake_device_ids;
  g_opencl_api.clGetDeviceInfo = fake_device_info;
  // The switch decides whether CPU devices are kept; with it set, cpu0 takes the first place.
  if (admit_cpu)
    setenv("VG_TEST_OPENCL_CPU", "1", 1);
  else
    unsetenv("VG_TEST_OPENCL_CPU");
  // There are eight name buffers, so max must not exceed 8.
  char names[8][GPU_NAME_BYTES] = {};
  char* ptrs[8];
  for (int i = 0; i < 8; i++)
    ptrs[i] = names[i];
  // The listing starts from an empty global list, and the saved devices are put back for other
  // tests.
  const std::vector<gpu_device_s> saved = g_gpu_devices;
  g_gpu_devices.clear();
  queried_beyond_room = 0;
  testing::internal::CaptureStderr();
  listing_s r;
  r.kept = gpu_list_devices(max, GPU_NAME_BYTES, ptrs);
  r.log = testing::internal::GetCapturedStderr();
  r.devices = g_gpu_devices;
  for (int i = 0; i < r.kept; i++)
    r.names.push_back(names[i]);
  g_gpu_devices = saved;
  // Cleared whatever admit_cpu was, so the switch does not leak into later tests.
  unsetenv("VG_TEST_OPENCL_CPU");
  return r;
}

}  // namespace

TEST(GpuDevices, ListingKeepsGpusInOrderUpToMax)
{
  if (opencl_load() != 0)
    GTEST_SKIP() << "the listing needs a loadable OpenCL library";
  // With max 2 and the CPU skipped, both kept devices come from platform 0. The second is device
  // index 2, because numbering counts the CPU.
  const listing_s two = list_fake(2, false);
  EXPECT_EQ(two.kept, 2);
  EXPECT_EQ(two.names, (std::vector<std::string>{"GeForce GTX 1080 Ti", "GeForce GTX 1080"}));
  ASSERT_EQ(two.devices.size(), 2u);
  EXPECT_EQ(two.devices[0].platform, platform_handle(0));
  EXPECT_EQ(two.devices[1].device, device_handle(0, 2));
  EXPECT_EQ(two.devices[0].max_alloc, 1ull << 30);
  EXPECT_EQ(two.devices[0].global_mem, 4ull << 30);
  EXPECT_EQ(two.devices[0].max_work_group, 1024u);
  // Everything is logged, the CPU and the devices past max included, with
  // numbers counted within each platform.
  for (const char* line : {"  found 6 platforms\n", "0: P0 / P0 / P0\n", "  0: CPU, cpu0, v1, v1\n",
                           "  2: GPU, GeForce GTX 1080, v1, v1\n", "1: P1 / P1 / P1\n",
                           "  0: GPU, Other GPU, v1, v1\n", "2: P2 / P2 / P2\n",
                           "  31: GPU, Many, v1, v1\n",
                           "     Mem global 4096 MB, local 48 KB, Max work group 1024, "
                           "Max alloc 1024 MB\n"})
    EXPECT_NE(two.log.find(line), std::string::npos) << line;
  EXPECT_EQ(two.log.find("  32: GPU"), std::string::npos) << "read past the 32 device entries";
  EXPECT_EQ(queried_beyond_room, 0) << "read past the 4 platform entries";

  // Numbering continues across platforms; texts longer than 64 bytes are
  // read whole.
  const listing_s all = list_fake(8, false);
  // Platform 0 gives 2, platform 1 gives 2, platform 2 none and platform 3 the remaining 4, so
  // names[2] and names[3] come from platform 1 and names[4] from platform 3.
  EXPECT_EQ(all.kept, 8);
  EXPECT_EQ(all.names[2], "Other GPU");
  EXPECT_EQ(all.devices[2].platform, platform_handle(1));
  EXPECT_EQ(all.names[3], std::string(70, 'x'));
  EXPECT_EQ(std::string(all.devices[3].name), std::string(70, 'x'));
  EXPECT_NE(all.log.find("  1: GPU, " + std::string(70, 'x') + ", " + kLongVersion + ", v1\n"),
            std::string::npos)
      << all.log;
  EXPECT_EQ(all.names[4], "Many");

  // The test-only switch admits the CPU device in its place in the order.
  const listing_s with_cpu = list_fake(8, true);
  EXPECT_EQ(with_cpu.names[0], "cpu0");
  EXPECT_EQ(with_cpu.names[1], "GeForce GTX 1080 Ti");
}

// Whole model names, also behind the vendor word current drivers put first.
TEST(GpuDevices, PresetsMatchWholeNamesWithOrWithoutTheVendor)
{
  const std::vector<gpu_device_s> saved = g_gpu_devices;
  g_gpu_devices.clear();
  // Matching is exact and case-sensitive, with an optional "NVIDIA " prefix of exactly one space.
  // Prefixes of a name, trailing text, extra spaces or other vendor words all give 0.
  const struct {
    const char* name;
    uint32_t nonces;
  } cases[] = {{"GeForce GTX 1080 Ti", 3584},        {"GeForce GTX 1080", 2560},
               {"GeForce GTX 745", 384},            {"GeForce GTX 960M", 640},
               {"GeForce GTX 108", 0},              {"geforce gtx 1080", 0},
               {"GeForce GTX 1080 Ti ", 0},         {"", 0},
               {"NVIDIA GeForce GTX 1060", 1280},   {"NVIDIA GeForce GTX 1080 Ti", 3584},
               {"NVIDIA GeForce GTX 1080", 2560},   {"NVIDIA GeForce GTX 960", 1024},
               {"NVIDIA  GeForce GTX 1060", 0},     {"NVIDIA Corp GeForce GTX 1060", 0},
               {"NVIDIAGeForce GTX 1060", 0},       {" GeForce GTX 1060", 0},
               {"NVIDIA GeForce GTX 1060 6GB", 0},  {"NVIDIA GeForce RTX 4090", 0}};
  // Device i holds case i's name, so the preset lookup below can index by case number.
  for (const auto& c : cases) {
    gpu_device_s d = {};
    snprintf(d.name, sizeof d.name, "%s", c.name);
    // Small distinct values show the getters read the device's own entry.
    d.max_alloc = 7;
    d.global_mem = 9;
    d.max_work_group = 256;
    g_gpu_devices.push_back(d);
  }
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
    EXPECT_EQ(gpu_device_preset_nonces((int)i), cases[i].nonces) << cases[i].name;
  EXPECT_EQ(gpu_device_max_alloc(1), 7u);
  EXPECT_EQ(gpu_device_global_mem(1), 9u);
  EXPECT_EQ(gpu_device_max_work_group(1), 256);
  // A number outside the list is reported, not read.
  EXPECT_EQ(gpu_device_preset_nonces(99), 0u);
  EXPECT_EQ(gpu_device_max_alloc(-1), 0u);
  // Every preset's nonce count must be a whole multiple of 64.
  for (const gpu_preset_s& p : gpu_presets)
    EXPECT_EQ(p.nonces % 64, 0u) << p.name;
  g_gpu_devices = saved;
}

TEST(GpuDevices, RealDriverCpuDeviceOnlyWithTheTestSwitch)
{
  if (opencl_load() != 0)
    GTEST_SKIP() << "no OpenCL library";
  const std::vector<gpu_device_s> saved = g_gpu_devices;
  g_gpu_devices.clear();
  unsetenv("VG_TEST_OPENCL_CPU");
  testing::internal::CaptureStderr();
  const int without = gpu_list_devices(8, 64, nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  setenv("VG_TEST_OPENCL_CPU", "1", 1);
  const int with = gpu_list_devices(8, 64, nullptr);
  unsetenv("VG_TEST_OPENCL_CPU");
  g_gpu_devices = saved;
  // Only a driver offering CPU devices and no GPU can show the switch's effect; any other machine
  // is skipped.
  if (log.find(": CPU, ") == std::string::npos || log.find(": GPU, ") != std::string::npos)
    GTEST_SKIP() << "this machine's OpenCL is not a CPU-only driver";
  // Without the switch a CPU-only driver yields no usable device; with it, at least one.
  EXPECT_EQ(without, 0);
  EXPECT_GE(with, 1);
}

// No platform to ask, or a listing that fails: said in words, with no
// assertion, and kept for the question about a selected GPU.
namespace {
// Set per case before the listing runs, and returned by failing_platform_ids.
cl_int platform_ids_result;
cl_int CL_API_CALL failing_platform_ids(cl_uint, cl_platform_id*, cl_uint* count)
{
  *count = 3;  // what a failed call leaves there means nothing
  return platform_ids_result;
}
}  // namespace

TEST(GpuDevices, NoPlatformIsToldInWords)
{
  if (opencl_load() != 0)
    GTEST_SKIP() << "the listing needs a loadable OpenCL library";
  const struct {
    cl_int result;
    const char* told;
  } cases[] = {{-1001, "no OpenCL platform is installed (no GPU driver)"},
               {CL_OUT_OF_HOST_MEMORY,
                "the OpenCL platforms could not be listed (CL_OUT_OF_HOST_MEMORY (-6) from clGetPlatformIDs)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.told);
    // The guard is inside the loop, so each case starts from a fresh table.
    opencl_table_guard guard;
    g_opencl_api.clGetPlatformIDs = failing_platform_ids;
    platform_ids_result = c.result;
    const std::vector<gpu_device_s> saved = g_gpu_devices;
    g_gpu_devices.clear();
    testing::internal::CaptureStderr();
    const int kept = gpu_list_devices(8, 64, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    g_gpu_devices = saved;
    EXPECT_EQ(kept, 0);
    // The failure text stays available after the listing returns, for the later question about a
    // selected GPU.
    EXPECT_EQ(gpu_list_failure(), c.told);
    EXPECT_NE(log.find(std::string("No GPU can be used: ") + c.told + ".\n"), std::string::npos) << log;
    // The failure is told in words only; no assertion text may reach the log.
    EXPECT_EQ(log.find("Assertion"), std::string::npos) << log;
  }
}
