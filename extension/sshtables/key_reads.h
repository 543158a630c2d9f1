// Reading the rows' keys off the serving thread, so that a query ends at
// its time limit even when a read blocks in the kernel (a file on a hung
// network or FUSE mount, which no flag keeps from blocking): the rows not
// read by then are reported as such, and the reading thread is left to
// finish on its own. A path whose earlier read has not ended is not read
// again until it has.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "extension/server/table_plugin.h"
#include "extension/sshtables/ssh_users.h"
#include "foundation/context/context.h"

namespace zarvo::sshtables {

class KeyReads {
 public:
  using ReadOne = std::function<Result<ParsedPublicKey>(const extension::Row& row)>;

  KeyReads();

  // Each row's key, read by `read` in order on a thread of its own, for
  // as long as `context` runs; the rows not read by then get
  // "not read: " and why the context ended.
  std::vector<Result<ParsedPublicKey>> ReadAll(const Context& context,
                                               const std::vector<extension::Row>& rows,
                                               ReadOne read);

  struct Unfinished;

 private:
  std::shared_ptr<Unfinished> unfinished_;
};

}  // namespace zarvo::sshtables
