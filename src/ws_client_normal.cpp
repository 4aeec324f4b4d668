/*
 * Builds the shared client template once for the plain-TCP configuration.
 */
#include "ws_client_normal.h"

template class WSClientBase<client_config>;

WSClientNormal::~WSClientNormal() = default;
