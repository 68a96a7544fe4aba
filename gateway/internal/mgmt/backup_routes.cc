#include "mgmt/internal.h"

namespace mgmt::internal {

void registerBackupRoutes(httpapi::Router& router, const BackupConfig* cfg) {
  (void)cfg;
  router.Handle("POST", "/v1/backup", httpapi::NotImplemented);
  router.Handle("POST", "/v1/restore", httpapi::NotImplemented);
}

}  // namespace mgmt::internal
