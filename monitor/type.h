// Small things shared by the pm libraries (the embedded HTTP server and the shared-memory
// counters): the export mark and the allocation-counter arithmetic.
#pragma once

#include <cstdint>

// The plugin is built with hidden visibility; what an embedding process may reach is marked.
#define PM_API __attribute__((visibility("default")))

namespace pm {

// A 64-bit event counter. Counters are reached through pointers that an embedding process may
// redirect (into shared memory, say), so every change is one relaxed atomic add on the
// pointed-to value and readers use counter_get.
typedef uint64_t counter_t;

inline void counter_add(counter_t* p, counter_t n) { __atomic_add_fetch(p, n, __ATOMIC_RELAXED); }
inline counter_t counter_get(const counter_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

}  // namespace pm
