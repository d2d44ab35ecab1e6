// The browser proxy as the cycle's observer, made from the proxy and proxyTarget keys.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "listen/listen.h"
#include "watch/cycle.h"

namespace frelvo::watch {

// Null when the proxy key is absent: then nothing is started. Otherwise
// starts the proxy on the proxy key's address for proxyTarget (by default
// the first TCP entry of listen, whose held socket it then watches), logs
// "proxy listening on http://ADDRESS/, forwarding to TARGET" and returns the
// observer that tells it each cycle's outcome. A bad key, a missing target
// or a socket that cannot be made ends the tool with a fatal line. Call it
// after the signal masks are set: it starts threads.
std::unique_ptr<CycleObserver> StartBrowserProxy(config::Settings& settings,
                                                 const std::vector<std::string>& listenEntries,
                                                 const listen::Sockets& held);

}  // namespace frelvo::watch
