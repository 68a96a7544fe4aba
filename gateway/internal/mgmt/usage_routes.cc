#include "mgmt/internal.h"

namespace mgmt::internal {

void RegisterUsageRoutes(httpapi::Router& router, UsageStore* usage, provider::Registry* registry,
                         secrets::Store* upstreamKeys) {
  (void)usage;
  (void)registry;
  (void)upstreamKeys;
  const httpapi::Handler ni = httpapi::NotImplemented;
  router.Handle("GET", "/v1/capabilities", ni);
  router.Handle("GET", "/v1/accounts", ni);
  router.Handle("GET", "/v1/usage/windows", ni);
  router.Handle("POST", "/v1/usage/allowances", ni);
  router.Handle("POST", "/v1/usage/statusline", ni);
  router.Handle("GET", "/v1/usage/events", ni);
  router.Handle("GET", "/v1/usage/requests", ni);
}

}  // namespace mgmt::internal
