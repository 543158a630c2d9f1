// Watches every process's command line as an unprivileged user would:
//   cmdline_scanner UID NEEDLES REPORT
// drops to UID, reads the texts to look for (one a line) from NEEDLES (a
// file, so that they are in no command line themselves), then scans
// /proc/*/cmdline in a tight loop until SIGTERM. REPORT then receives
// "scans N" and one line "hit COMM" for each sighting (COMM as
// /proc/PID/comm shows it before and after the read; "?" when the process
// changed its program in between, so the owner is unknown).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stop = 0;

std::string ReadSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: cmdline_scanner UID NEEDLES REPORT\n";
    return 2;
  }
  const uid_t uid = static_cast<uid_t>(std::stoul(argv[1]));
  std::vector<std::string> needles;
  {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) needles.push_back(line);
  }
  std::ofstream report(argv[3]);
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
    std::perror("cmdline_scanner: dropping privileges");
    return 2;
  }
  std::signal(SIGTERM, [](int) { stop = 1; });
  const pid_t self = ::getpid();
  long scans = 0;
  std::vector<std::string> hits;
  while (!stop) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 2;
    while (dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      if (std::stol(entry->d_name) == self) continue;
      const std::string dir = std::string("/proc/") + entry->d_name;
      const std::string before = ReadSmall(dir + "/comm");
      const std::string cmdline = ReadSmall(dir + "/cmdline");
      bool seen = false;
      for (const auto& needle : needles) seen = seen || cmdline.find(needle) != std::string::npos;
      if (!seen) continue;
      const std::string after = ReadSmall(dir + "/comm");
      std::string comm = before == after ? before : "?\n";
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      hits.push_back(comm);
    }
    ::closedir(proc);
    ++scans;
  }
  report << "scans " << scans << "\n";
  for (const auto& comm : hits) report << "hit " << comm << "\n";
  return report ? 0 : 1;
}
