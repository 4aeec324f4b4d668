/* The shared-memory metric registry: a process publishes a few values in a file under
 * /dev/shm that an external monitor maps and reads without talking to the process.
 *
 * File "/dev/shm/tovi-<cluster>.<real uid>/<service>", host byte order:
 *   pm_head_t | pm_field_t x count | service name | meta text | value names | zeros to a page
 *   | the values (8-byte ones first, then 4, 2, 1; each right after the previous), whole pages
 * Every text is NUL-terminated and zero-padded to the next multiple of 8 (a text of length L
 * takes the smallest multiple of 8 greater than L). The metadata pages are read-only in the
 * publishing process; only the values change after pm_alloc returns.
 *
 * While the process lives it holds a read lock (fcntl record lock) on the whole file, so a
 * second process publishing under the same name fails. A watchdog thread ends the process
 * with exit status 63 when the file is removed or replaced: a monitor that deletes the file
 * takes the process down with it.
 *
 * The record lock belongs to the process: closing any descriptor of this file anywhere in the
 * process drops it, so nothing else in the process should open the file.
 */
#ifndef PM_ALLOC_H
#define PM_ALLOC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PM_EXPORT __attribute__((visibility("default")))

/* "KLEZ" in file order. */
#define PM_TAG 0x5A454C4B

/* The watchdog's exit status when the file is gone or replaced. */
#define PM_EXIT_STATUS 63

/* Bits 2-3 of a type give the value's size: 0 one byte, 1 two, 2 four, 3 eight. The other
 * bits belong to the monitor; the registry copies the whole type unchanged. */
#define PM_TYPE_SIZE(type) (1 << (((type) >> 2) & 3))

/* One value, as described by the caller. */
typedef struct pm_fdesc {
    const char* name;  /* metric name */
    void** valuep;     /* the caller's pointer variable (of any object pointer type): receives
                          the address of the value's slot in the shared file */
    int16_t type;
    int16_t reserved;
} pm_fdesc_t;

/* The file's header (24 bytes). */
typedef struct pm_head {
    int32_t tag;      /* PM_TAG */
    int32_t pid;      /* the publishing process */
    int32_t count;    /* number of values */
    int32_t _noff;    /* file offset of the service name: 24 + 8 * count */
    int32_t _moff;    /* file offset of the meta text */
    int32_t reserved;
} pm_head_t;

/* One value's record in the file (8 bytes); offsets count from the start of the record. */
typedef struct pm_field {
    int16_t type;
    int16_t _noff;  /* the value's name */
    int16_t _voff;  /* the value */
    int16_t reserved;
} pm_field_t;

/* 0 when name has 3 to 64 characters, each a letter, a digit, "_", "-" or "."; -1 otherwise
 * (also for a null name). */
PM_EXPORT int pm_check_name(const char* name);

/* Publishes count values described by desc under cluster and service, with the meta text
 * meta, and stores each value's address through its valuep. Once per process.
 * 0, or an errno value:
 *   EINVAL  a name fails pm_check_name; a null meta, desc (with count > 0), value name or
 *           valuep; a negative count; a layout whose offsets do not fit their fields
 *   EBUSY   pm_alloc already ran in this process (whatever its result)
 *   EPERM   the directory belongs to another user, or the file is not a regular file
 *           (a symbolic link in either place fails with ELOOP or ENOTDIR)
 *   other   the error of the failing system call (EAGAIN or EACCES: another process holds
 *           the file's lock)
 * On failure nothing is mapped and no value pointer is changed. */
PM_EXPORT int pm_alloc(const char* cluster, const char* service, const char* meta, const pm_fdesc_t* desc,
                       int count);

#ifdef __cplusplus
}
#endif

#endif /* PM_ALLOC_H */
