// Starting the browser proxy from the configuration and feeding it the cycle's outcomes.
#include "watch/browser.h"

#include "platform/log.h"
#include "proxy/proxy.h"

namespace frelvo::watch {

namespace {

class ProxyObserver final : public CycleObserver {
 public:
  explicit ProxyObserver(std::unique_ptr<proxy::Proxy> proxy) : proxy_(std::move(proxy)) {}
  void OnBuildFailed(const std::string& output) override { proxy_->BuildFailed(output); }
  void OnProgramStarted() override { proxy_->ProgramStarted(); }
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

}  // namespace

std::unique_ptr<CycleObserver> StartBrowserProxy(config::Settings& settings,
                                                 const std::vector<std::string>& listenEntries,
                                                 const listen::Sockets& held) {
  auto [entry, err] = settings.GetProxy();
  if (err) {
    platform::Fatal(err.text());
  }
  if (entry.empty()) {
    return nullptr;
  }
  auto [target, targetErr] = settings.GetProxyTarget();
  if (targetErr) {
    platform::Fatal(targetErr.text());
  }
  // The target's own held socket, if listen holds it: its queue tells when a program took a
  // connection, which a connect alone cannot.
  int heldFd = -1;
  listen::Address wanted;
  if (!target.empty()) {
    auto [addr, parseErr] = listen::ParseAddress(target);
    if (parseErr) {
      platform::Fatal(parseErr.text());
    }
    wanted = addr;
  }
  for (size_t i = 0; i < listenEntries.size() && i < held.fds().size(); ++i) {
    auto [addr, parseErr] = listen::ParseAddress(listenEntries[i]);
    if (parseErr) {
      continue;
    }
    if (target.empty() && addr.kind == listen::Address::Kind::kTcp) {
      target = listenEntries[i];
      heldFd = held.fds()[i];
      break;
    }
    if (!target.empty() && addr.kind == wanted.kind && addr.host == wanted.host &&
        addr.port == wanted.port && addr.path == wanted.path) {
      heldFd = held.fds()[i];
      break;
    }
  }
  if (target.empty()) {
    platform::Fatal("proxyTarget: required when listen has no TCP entry");
  }
  auto [proxy, startErr] = proxy::Proxy::Start(entry, target, heldFd);
  if (startErr) {
    platform::Fatal(startErr.text());
  }
  platform::Logf("proxy listening on http://{}/, forwarding to {}", proxy->address(), target);
  return std::make_unique<ProxyObserver>(std::move(proxy));
}

}  // namespace frelvo::watch
