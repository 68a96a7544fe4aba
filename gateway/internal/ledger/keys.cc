/*
 * Mints, lists, looks up and deletes client keys in the client_key table, storing only a SHA-256
 * hex digest of each key text, so the text exists solely in the MintedClientKey returned at
 * creation. Lookups hash the presented token and match it against key_hash through
 * pool().QuickReader. Listing uses pool().Reader, and both writes go through pool().Write.
 */
#include "base/text.h"
#include "base/time.h"
#include "ledger/ledger.h"
#include "ledger/store.h"

namespace ledger {

namespace {

using internal::Stmt;
using internal::Wrapf;

constexpr std::string_view kKeyPrefix = "pmr-";

// The whole token, prefix included, is hashed, so a lookup must present exactly the text that was
// minted.
std::string HashSecret(std::string_view key) { return base::SHA256Hex(key); }

}  // namespace

base::Result<MintedClientKey> DB::CreateClientKey(const base::Context& ctx, std::string_view name) {
  return CreateClientKeyWithPolicy(ctx, name, false);
}

base::Result<MintedClientKey> DB::CreateClientKeyWithPolicy(const base::Context& ctx,
                                                            std::string_view name, bool localOnly) {
  MintedClientKey out;
  // 32 random bytes are encoded base64url after the prefix; the tests expect 47 characters in all,
  // that is 4 + 43 with no padding.
  out.Secret = std::string(kKeyPrefix) + base::Base64URLEncode(base::RandomBytes(32));
  // 8 random bytes give 16 lowercase hex digits, a 19-character id.
  out.Key.ID = "ck_" + base::HexEncode(base::RandomBytes(8));
  out.Key.Name = std::string(name);
  out.Key.CreatedAt = base::FormatRFC3339(now());
  out.Key.LocalOnly = localOnly;

  // Hashed before the write, so the lambda binds only the digest and never the secret itself.
  const std::string hash = HashSecret(out.Secret);
  base::Error err = pool().Write(ctx, [&](internal::Conn& c) -> base::Error {
    base::Result<Stmt> st = c.Prepare(
        "INSERT INTO client_key (id, name, key_hash, created_at, local_only) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st.ok()) return st.error();
    st->Bind(1, out.Key.ID)
        .Bind(2, out.Key.Name)
        .Bind(3, hash)
        .Bind(4, out.Key.CreatedAt)
        .Bind(5, localOnly);
    return st->Run();
  });
  // A failed write returns only the wrapped error, e.g. "store client key: no such table:
  // client_key", and the minted secret is dropped.
  if (!err.ok()) return Wrapf("store client key", err);
  return out;
}

base::Result<std::vector<ClientKey>> DB::ListClientKeys(const base::Context& ctx) {
  base::Result<internal::Lease> lease = pool().Reader(ctx);
  if (!lease.ok()) return Wrapf("list client keys", lease.error());
  base::Result<Stmt> st = (*lease)->Prepare(
      "SELECT id, name, created_at, local_only FROM client_key ORDER BY created_at, id");
  if (!st.ok()) return Wrapf("list client keys", st.error());
  std::vector<ClientKey> out;
  for (;;) {
    base::Result<bool> row = st->Step();
    if (!row.ok()) return Wrapf("list client keys", row.error());
    if (!*row) break;
    out.push_back(ClientKey{st->Text(0), st->Text(1), st->Text(2), st->Int(3) != 0});
  }
  return out;
}

std::optional<ClientKey> DB::IdentifyClientKey(const base::Context& ctx, std::string_view token) {
  // An empty token is refused before any hashing or storage access.
  if (token.empty()) return std::nullopt;
  const std::string hash = HashSecret(token);
  base::Result<internal::Lease> lease = pool().QuickReader(ctx);
  // Every failure from here on, from leasing a reader to stepping, returns nullopt, so a caller
  // cannot tell a storage fault from an unknown key.
  if (!lease.ok()) return std::nullopt;
  base::Result<Stmt> st = (*lease)->Prepare(
      "SELECT id, name, created_at, local_only FROM client_key WHERE key_hash = ?1");
  if (!st.ok()) return std::nullopt;
  st->BindView(1, hash);
  base::Result<bool> row = st->Step();
  // Only the first matching row is read.
  if (!row.ok() || !*row) return std::nullopt;
  return ClientKey{st->Text(0), st->Text(1), st->Text(2), st->Int(3) != 0};
}

bool DB::VerifyClientKey(const base::Context& ctx, std::string_view token) {
  return IdentifyClientKey(ctx, token).has_value();
}

base::Error DB::RevokeClientKey(const base::Context& ctx, std::string_view id) {
  base::Error err = pool().Write(ctx, [&](internal::Conn& c) -> base::Error {
    base::Result<Stmt> st = c.Prepare("DELETE FROM client_key WHERE id = ?1");
    if (!st.ok()) return st.error();
    st->Bind(1, id);
    // Deleting an id that has no row still succeeds.
    return st->Run();
  });
  if (!err.ok()) return Wrapf("delete client key", err);
  return {};
}

}  // namespace ledger
