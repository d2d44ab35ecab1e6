// The browser proxy as the cycle's observer, made from the proxy and proxyTarget keys.
#pragma once

#include <memory>

#include "config/config.h"
#include "listen/listen.h"
#include "watch/cycle.h"

namespace frelvo::watch {

// Null when the proxy key is absent: then nothing is started. Otherwise
// starts the proxy on the proxy key's address for keys.proxyTarget, watching
// the target's held socket when listen holds it, logs "proxy listening on
// http://ADDRESS/, forwarding to TARGET" and returns the observer that tells
// it each cycle's outcome. A socket that cannot be made ends the tool with a
// fatal line. Call it after the signal masks are set: it starts threads.
std::unique_ptr<CycleObserver> StartBrowserProxy(const config::StartKeys& keys,
                                                 const listen::Sockets& held);

}  // namespace frelvo::watch
