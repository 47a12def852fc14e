// A stand-in for fallocate that succeeds by writing zeros over the range,
// as the kernel's vfat driver does: a success that says nothing about how
// the file system treats the file afterwards. Off until a test turns it on.
#pragma once

namespace fallocate_zeros {

// While on, every fallocate of this program writes zeros and answers 0.
void set(bool on);
// The calls the stand-in answered since it was last turned on.
long calls();

}  // namespace fallocate_zeros
