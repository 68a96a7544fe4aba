/*
 * Tests client keys through the ledger fixture, which pins the clock and whose file path_ can be
 * opened separately with RawDB to read or change rows behind the DB's back. The cases cover the
 * shape of minted secrets and ids, that only the hash is stored, exact-match lookup and
 * revocation, and the local-only flag in JSON. They also cover list ordering, changes made by
 * another connection, and how a broken table shows in lookup versus creation. A last case mints
 * twenty keys on a fresh DB to check uniqueness.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "ledger/ledger.h"
#include "ledger/ledger_testing.h"

namespace ledger {
namespace {

using testing::At;
using testing::RawDB;

class KeysTest : public testing::LedgerTest {};

TEST_F(KeysTest, CreatedKeyRoundTrips) {
  base::Result<MintedClientKey> minted = db_->CreateClientKey(ctx_, "cli");
  ASSERT_TRUE(minted.ok()) << minted.error().text();
  const std::string& key = minted->Secret;
  // 47 is the 4-character prefix plus 43 unpadded base64url characters for 32 bytes.
  EXPECT_EQ(key.size(), 47u);
  EXPECT_EQ(key.rfind("pmr-", 0), 0u);
  // From index 4 on, only the URL-safe base64 alphabet may appear.
  EXPECT_EQ(
      key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
      std::string::npos);
  const ClientKey& ck = minted->Key;
  EXPECT_EQ(ck.ID.rfind("ck_", 0), 0u);
  // A 3-character prefix plus 16 hex digits.
  EXPECT_EQ(ck.ID.size(), 19u);
  EXPECT_EQ(ck.ID.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  // The fixture's pinned clock, not the wall clock, sets CreatedAt.
  EXPECT_EQ(ck.CreatedAt, "2026-03-07T12:00:00Z");
  EXPECT_FALSE(ck.LocalOnly);

  // Only the hash of the whole key text is stored.
  RawDB raw(path_);
  EXPECT_EQ(raw.One("SELECT key_hash FROM client_key"), base::SHA256Hex(key));
  // A 10-character slice of the secret must not appear inside any stored hash.
  EXPECT_EQ(
      raw.One("SELECT count(*) FROM client_key WHERE key_hash LIKE '%" + key.substr(4, 10) + "%'"),
      "0");

  std::optional<ClientKey> found = db_->IdentifyClientKey(ctx_, key);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, ck.ID);
  EXPECT_EQ(found->Name, "cli");
  EXPECT_TRUE(db_->VerifyClientKey(ctx_, key));

  std::string changed = key;
  // Index 20 lies in the encoded part; swapping that one character between 'A' and 'B' must make
  // the lookup miss.
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(db_->IdentifyClientKey(ctx_, changed).has_value());
  // One character short of the full 47 must not match.
  EXPECT_FALSE(db_->VerifyClientKey(ctx_, key.substr(0, 46)));
  EXPECT_FALSE(db_->VerifyClientKey(ctx_, ""));
  // Tokens are not trimmed, so a leading space changes the hash and misses.
  EXPECT_FALSE(db_->VerifyClientKey(ctx_, " " + key));

  ASSERT_TRUE(db_->RevokeClientKey(ctx_, ck.ID).ok());
  EXPECT_FALSE(db_->VerifyClientKey(ctx_, key));
  // Revoking an unknown id is not an error.
  EXPECT_TRUE(db_->RevokeClientKey(ctx_, "ck_unknown").ok());
}

TEST_F(KeysTest, LocalOnlyPolicyAndJSON) {
  base::Result<MintedClientKey> local = db_->CreateClientKeyWithPolicy(ctx_, "runtime", true);
  ASSERT_TRUE(local.ok());
  base::Result<MintedClientKey> plain = db_->CreateClientKeyWithPolicy(ctx_, "tool", false);
  ASSERT_TRUE(plain.ok());
  std::optional<ClientKey> found = db_->IdentifyClientKey(ctx_, local->Secret);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->LocalOnly);
  // local_only appears in the JSON only when true; the plain key's form below omits it.
  EXPECT_EQ(ToJSON(*found),
            R"({"id":")" + found->ID +
                R"(","name":"runtime","created_at":"2026-03-07T12:00:00Z","local_only":true})");
  EXPECT_EQ(ToJSON(plain->Key), R"({"id":")" + plain->Key.ID +
                                    R"(","name":"tool","created_at":"2026-03-07T12:00:00Z"})");
}

TEST_F(KeysTest, ListIsOrderedByCreationThenID) {
  std::vector<std::string> names = {"c", "a", "b"};
  // The "late" key is created first but stamped later, so it must list last despite insertion
  // order.
  now_ = At("2026-03-07T12:00:05Z");
  ASSERT_TRUE(db_->CreateClientKey(ctx_, "late").ok());
  now_ = At("2026-03-07T12:00:00Z");
  for (const std::string& n : names) ASSERT_TRUE(db_->CreateClientKey(ctx_, n).ok());
  base::Result<std::vector<ClientKey>> keys = db_->ListClientKeys(ctx_);
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 4u);
  EXPECT_EQ((*keys)[3].Name, "late");
  // The three keys sharing a time are ordered by their random ids, not by name.
  EXPECT_LT((*keys)[0].ID, (*keys)[1].ID);
  EXPECT_LT((*keys)[1].ID, (*keys)[2].ID);
  base::Result<std::vector<ClientKey>> none = [&] {
    for (const ClientKey& k : *keys) EXPECT_TRUE(db_->RevokeClientKey(ctx_, k.ID).ok());
    return db_->ListClientKeys(ctx_);
  }();
  ASSERT_TRUE(none.ok());
  // With every key revoked the list is empty, and its JSON is "[]".
  EXPECT_EQ(ToJSON(*none), "[]");
}

// The check may run on the connection that wrote last, whose pages stay cached;
// a change another process made to the file must still decide the next check.
TEST_F(KeysTest, ChecksSeeKeysChangedByAnotherProcess) {
  base::Result<MintedClientKey> minted = db_->CreateClientKey(ctx_, "cli");
  ASSERT_TRUE(minted.ok());
  ASSERT_TRUE(db_->IdentifyClientKey(ctx_, minted->Secret).has_value());
  RawDB raw(path_);
  raw.Exec("DELETE FROM client_key");
  EXPECT_FALSE(db_->IdentifyClientKey(ctx_, minted->Secret).has_value());
  // Inserted without local_only, so the row takes the column's default; only its id is checked.
  raw.Exec("INSERT INTO client_key (id, name, key_hash, created_at) VALUES ('ck_outside', 'o', '" +
           base::SHA256Hex("pmr-outside") + "', '2026-03-07T12:00:00Z')");
  std::optional<ClientKey> found = db_->IdentifyClientKey(ctx_, "pmr-outside");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, "ck_outside");
}

TEST_F(KeysTest, StorageFailureReadsAsNotFound) {
  base::Result<MintedClientKey> minted = db_->CreateClientKey(ctx_, "cli");
  ASSERT_TRUE(minted.ok());
  RawDB(path_).Exec("ALTER TABLE client_key RENAME TO client_key_gone");
  // Lookup turns the storage error into not found, while creation reports it wrapped.
  EXPECT_FALSE(db_->IdentifyClientKey(ctx_, minted->Secret).has_value());
  base::Result<MintedClientKey> failed = db_->CreateClientKey(ctx_, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "store client key: no such table: client_key");
}

TEST(ClientKeyMintTest, KeysAndIDsAreDistinct) {
  testing::TempDir dir;
  std::unique_ptr<DB> db = testing::MustOpen(dir.File("l.sqlite"));
  ASSERT_NE(db, nullptr);
  std::vector<std::string> secrets;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    base::Result<MintedClientKey> k = db->CreateClientKey(base::Context::Background(), "k");
    ASSERT_TRUE(k.ok());
    secrets.push_back(k->Secret);
    ids.push_back(k->Key.ID);
  }
  std::sort(secrets.begin(), secrets.end());
  // After sorting, std::unique returns end only when no two neighbours are equal.
  EXPECT_EQ(std::unique(secrets.begin(), secrets.end()), secrets.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace
}  // namespace ledger
