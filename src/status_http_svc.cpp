#include "status_http_svc.h"

StatusInfo& StatusHttpSvc::get_info()
{
    static StatusInfo info;
    return info;
}
