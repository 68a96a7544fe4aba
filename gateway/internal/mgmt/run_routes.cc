#include "mgmt/internal.h"

namespace mgmt::internal {

void RegisterBackupAndRunRoutes(httpapi::Router& router, const Options& options) {
  (void)options;
  const httpapi::Handler ni = httpapi::NotImplemented;
  router.Handle("POST", "/v1/backup", ni);
  router.Handle("POST", "/v1/restore", ni);
  router.Handle("POST", "/v1/runs", ni);
  router.Handle("GET", "/v1/runs", ni);
  router.Handle("GET", "/v1/runs/{id}", ni);
  router.Handle("POST", "/v1/runs/{id}/status", ni);
  router.Handle("POST", "/v1/runs/{id}/approvals", ni);
  router.Handle("GET", "/v1/runs/{id}/approvals", ni);
  router.Handle("POST", "/v1/runs/{id}/costs", ni);
  router.Handle("GET", "/v1/runs/{id}/costs", ni);
  router.Handle("POST", "/v1/runs/{id}/audit", ni);
  router.Handle("GET", "/v1/runs/{id}/audit", ni);
  router.Handle("GET", "/v1/approvals", ni);
  router.Handle("GET", "/v1/approvals/{id}", ni);
  router.Handle("POST", "/v1/approvals/{id}/decision", ni);
  router.Handle("GET", "/v1/usage/receipts", ni);
  router.Handle("GET", "/v1/runs/{id}/receipts", ni);
}

}  // namespace mgmt::internal
