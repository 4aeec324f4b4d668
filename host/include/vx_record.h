/* The server build's recorder library: started once when the plugin loads. */
#ifndef VX_RECORD_H
#define VX_RECORD_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
/* base_dir: absolute directory; subdir_type: may be NULL; max_size: bytes. Returns 0 on success. */
__attribute__((visibility("default"))) int vx_record_init(const char *base_dir, const char *subdir_type, size_t max_size);
#ifdef __cplusplus
}
#endif
#endif
