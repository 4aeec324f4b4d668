// Process-wide session and ASR counters (and, later, the status HTTP service).
#pragma once

#include <cstdint>

// The counters that only go through the generic operations.
#define VX_PLAIN_COUNTERS(X)                    \
    X(session_total_num)                        \
    X(session_success_num)                      \
    X(session_failed_num)                       \
    X(session_current_num_max)                  \
    X(asr_total_num)                            \
    X(asr_current_num_max)                      \
    X(asr_success_num)                          \
    X(asr_failed_num)                           \
    X(recog_mode_voice_guide_total)             \
    X(recog_mode_voice_guide_active)            \
    X(recog_mode_voice_guide_failed)            \
    X(recog_mode_voice_guide_duration)          \
    X(recog_mode_speech_to_text_total)          \
    X(recog_mode_speech_to_text_active)         \
    X(recog_mode_speech_to_text_failed)         \
    X(recog_mode_speech_to_text_duration)

// Every counter is a 64-bit value reached through a pointer member ("p" + name), so that the
// shared ones can be moved into shared memory without their users noticing. Every change is a
// single relaxed atomic read-modify-write on the pointed-to value; no lock is involved.
class StatusInfo {
public:
    StatusInfo() = default;
    StatusInfo(const StatusInfo&) = delete;
    StatusInfo& operator=(const StatusInfo&) = delete;

#define VX_COUNTER_OPS(name)                                                    \
    uint64_t name##_add(uint64_t n) { return add(p##name, n); }                 \
    uint64_t name##_sub(uint64_t n) { return sub(p##name, n); }                 \
    uint64_t name##_get() const { return get(p##name); }
    VX_PLAIN_COUNTERS(VX_COUNTER_OPS)
#undef VX_COUNTER_OPS

    // The two current counters also raise their in-process maximum when they pass it.
    // The compare-then-store is not atomic with the add: a concurrent pair may record one less.
    uint64_t session_current_num_add(uint64_t n) { return add_max(psession_current_num, psession_current_num_max, n); }
    uint64_t session_current_num_sub(uint64_t n) { return sub(psession_current_num, n); }
    uint64_t session_current_num_get() const { return get(psession_current_num); }
    uint64_t asr_current_num_add(uint64_t n) { return add_max(pasr_current_num, pasr_current_num_max, n); }
    uint64_t asr_current_num_sub(uint64_t n) { return sub(pasr_current_num, n); }
    uint64_t asr_current_num_get() const { return get(pasr_current_num); }

#define VX_COUNTER_FIELDS(name)                                                 \
    uint64_t name = 0;                                                          \
    uint64_t* p##name = &name;
    VX_PLAIN_COUNTERS(VX_COUNTER_FIELDS)
    VX_COUNTER_FIELDS(session_current_num)
    VX_COUNTER_FIELDS(asr_current_num)
#undef VX_COUNTER_FIELDS

private:
    static uint64_t add(uint64_t* p, uint64_t n) { return __atomic_add_fetch(p, n, __ATOMIC_RELAXED); }
    static uint64_t sub(uint64_t* p, uint64_t n) { return __atomic_sub_fetch(p, n, __ATOMIC_RELAXED); }
    static uint64_t get(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
    static uint64_t add_max(uint64_t* p, uint64_t* pmax, uint64_t n)
    {
        uint64_t v = add(p, n);
        if (v > get(pmax)) __atomic_store_n(pmax, v, __ATOMIC_RELAXED);
        return v;
    }
};

class StatusHttpSvc {
public:
    // The one process-wide counter set.
    static StatusInfo& get_info();
};
