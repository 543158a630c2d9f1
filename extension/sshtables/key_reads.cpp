#include "extension/sshtables/key_reads.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace zarvo::sshtables {

namespace {

using namespace std::chrono_literals;

// How often the waiting side looks at its context.
constexpr auto kContextCheck = 20ms;

const Error ErrEarlierReadUnfinished = Error::Sentinel("not read: an earlier read has not ended");

std::string PathOf(const extension::Row& row) {
  auto path = row.find("path");
  return path != row.end() ? path->second : "";
}

}  // namespace

// The paths whose reads were left running by a query that ended.
struct KeyReads::Unfinished {
  std::mutex mutex;
  std::set<std::string> paths;
};

namespace {

// One query's reads, shared by the query and its reading thread.
struct Job {
  std::vector<extension::Row> rows;
  KeyReads::ReadOne read;
  std::shared_ptr<KeyReads::Unfinished> unfinished;

  std::mutex mutex;
  std::condition_variable progressed;
  std::vector<std::optional<Result<ParsedPublicKey>>> results;
  size_t finished = 0;                      // rows 0 .. finished-1 are done
  std::optional<size_t> reading;            // the row being read
  bool abandoned = false;                   // the query ended first
  std::optional<std::string> left_running;  // the path being read when it did

  void Work() {
    for (size_t i = 0; i < rows.size(); ++i) {
      {
        std::lock_guard lock(mutex);
        if (abandoned) return;
        if (results[i]) {
          Finished(i);
          continue;
        }
        reading = i;
      }
      auto result = read(rows[i]);
      std::lock_guard lock(mutex);
      reading.reset();
      if (abandoned) {
        // The read the query gave up on has ended: the path may be read again.
        if (left_running) {
          std::lock_guard paths(unfinished->mutex);
          unfinished->paths.erase(*left_running);
        }
        return;
      }
      results[i] = std::move(result);
      Finished(i);
    }
  }

  // Under `mutex`. The query waits for the last row only.
  void Finished(size_t i) {
    finished = i + 1;
    if (finished == rows.size()) progressed.notify_all();
  }
};

}  // namespace

KeyReads::KeyReads() : unfinished_(std::make_shared<Unfinished>()) {}

std::vector<Result<ParsedPublicKey>> KeyReads::ReadAll(const Context& context,
                                                       const std::vector<extension::Row>& rows,
                                                       ReadOne read) {
  if (auto ended = context.Err()) {
    return std::vector<Result<ParsedPublicKey>>(rows.size(), Fail(Error::Wrap(*ended, "not read")));
  }
  if (rows.empty()) return {};
  auto job = std::make_shared<Job>();
  job->rows = rows;
  job->read = std::move(read);
  job->unfinished = unfinished_;
  job->results.resize(rows.size());
  {
    std::lock_guard paths(unfinished_->mutex);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (unfinished_->paths.contains(PathOf(rows[i])))
        job->results[i] = Fail(ErrEarlierReadUnfinished);
    }
  }

  std::thread worker;
  try {
    worker = std::thread([job] { job->Work(); });
  } catch (const std::system_error&) {
    job->Work();  // no thread to be had: read here, unbounded
  }
  {
    std::unique_lock lock(job->mutex);
    while (job->finished < rows.size() && !context.Done()) {
      job->progressed.wait_for(lock, kContextCheck);
    }
    if (job->finished < rows.size()) {
      job->abandoned = true;
      if (job->reading) {
        job->left_running = PathOf(rows[*job->reading]);
        std::lock_guard paths(unfinished_->mutex);
        unfinished_->paths.insert(*job->left_running);
      }
    }
  }
  if (worker.joinable()) {
    if (job->abandoned) {
      worker.detach();
    } else {
      worker.join();
    }
  }

  std::vector<Result<ParsedPublicKey>> results;
  results.reserve(rows.size());
  std::lock_guard lock(job->mutex);
  const Error not_read =
      Error::Wrap(context.Err().value_or(Error::New("context ended")), "not read");
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i < job->finished && job->results[i]) {
      results.push_back(std::move(*job->results[i]));
    } else {
      results.push_back(Fail(not_read));
    }
  }
  return results;
}

}  // namespace zarvo::sshtables
