#ifndef TAVLENTYPES_H
#define TAVLENTYPES_H

#include <cstdint>

// Signal argument types, registered with the meta-type system under these names.
typedef int32_t INT;      // signed 32-bit
typedef uint8_t BOOLEAN;  // unsigned 8-bit flag: 0 or 1

#endif
