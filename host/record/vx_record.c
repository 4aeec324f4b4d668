/* The recorder library of the server build. The plugin only starts it; this build keeps
 * nothing, which is all the plugin relies on. */
#include "vx_record.h"

int vx_record_init(const char *base_dir, const char *subdir_type, size_t max_size)
{
    (void)base_dir;
    (void)subdir_type;
    (void)max_size;
    return 0;
}
