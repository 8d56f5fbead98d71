// Forced into the few files of the fuzz build that serialize nested structures with default member
// initializers (BoardConfig::IMU, StitchingProperties::Plane, ...). While the enclosing class is
// being defined, clang judges such a nested structure not default constructible and keeps that
// answer, so libnop's compile-time check refuses it although the finished type is default
// constructible (GCC, which builds the library otherwise, accepts it). In these files only, and
// only in the fuzz build, the compile-time checks are set aside; the encoding itself is unchanged.
#pragma once
#define static_assert(...) static_assert(true, "")
