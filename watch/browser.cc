// Starting the browser proxy from the configuration and feeding it the cycle's outcomes.
#include "watch/browser.h"

#include <string>
#include <vector>

#include "platform/log.h"
#include "proxy/proxy.h"
#include "run/run.h"

namespace frelvo::watch {

namespace {

class ProxyObserver final : public CycleObserver {
 public:
  explicit ProxyObserver(std::unique_ptr<proxy::Proxy> proxy) : proxy_(std::move(proxy)) {}
  // The pages show what the command said, without the log line's wrapper.
  void OnBuildFailed(const std::string& output) override {
    proxy_->BuildFailed(run::CommandOutput(output));
  }
  void OnProgramStarted() override { proxy_->ProgramStarted(); }
  void OnProgramEnded(const ProgramEnd& /*end*/) override { proxy_->ProgramEnded(); }
  void OnReload(bool stylesOnly) override {
    if (stylesOnly) {
      proxy_->SwapStyles();
    } else {
      proxy_->ReloadPages();
    }
  }

 private:
  std::unique_ptr<proxy::Proxy> proxy_;
};

// The held socket of the listen entry that is target, or -1: its queue tells
// when a program took a connection, which a connect alone cannot.
int heldSocketOf(const std::string& target, const std::vector<std::string>& entries,
                 const listen::Sockets& held) {
  const listen::Address wanted = listen::ParseAddress(target).first;
  for (size_t i = 0; i < entries.size() && i < held.fds().size(); ++i) {
    // The same address however it was written.
    const listen::Address addr = listen::ParseAddress(entries[i]).first;
    if (addr.kind == wanted.kind && addr.host == wanted.host && addr.port == wanted.port &&
        addr.path == wanted.path) {
      return held.fds()[i];
    }
  }
  return -1;
}

}  // namespace

std::unique_ptr<CycleObserver> StartBrowserProxy(const config::StartKeys& keys,
                                                 const listen::Sockets& held) {
  if (keys.proxy.empty()) {
    return nullptr;
  }
  const std::string& target = keys.proxyTarget;
  auto [proxy, err] =
      proxy::Proxy::Start(keys.proxy, target, heldSocketOf(target, keys.listen, held));
  if (err) {
    platform::Fatal(err.text());
  }
  platform::Logf("proxy listening on http://{}/, forwarding to {}", proxy->address(), target);
  return std::make_unique<ProxyObserver>(std::move(proxy));
}

}  // namespace frelvo::watch
