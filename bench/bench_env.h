// What every benchmark program here reads from its environment.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

// A whole number from the environment variable name, or fallback when it is
// unset or empty.
inline uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

// The folder the benchmark writes its files into: VG_BENCH_FOLDER, or
// /var/tmp (a disk, where /tmp may be memory).
inline std::string bench_folder() {
  const char* v = getenv("VG_BENCH_FOLDER");
  return v && *v ? v : "/var/tmp";
}
