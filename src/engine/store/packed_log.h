#pragma once
// A task's log kept small: its entries lie packed in one buffer, and a log that is sealed (a
// task between runs, a restored history) is kept deflated. A long history holds tens of
// thousands of these, most of them never read again; the entries are unpacked when a view of the
// whole task or its stored form asks for them.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/task/task_log.h"

namespace zephyn {

class PackedLog {
 public:
  PackedLog() = default;
  explicit PackedLog(const std::vector<LogEntry>& entries);
  PackedLog& operator=(const std::vector<LogEntry>& entries) { return *this = PackedLog(entries); }

  void append(const LogEntry& entry);
  // Drops the oldest entries beyond `count`.
  void keepNewest(std::size_t count);
  std::size_t size() const { return count_; }
  std::vector<LogEntry> entries() const;
  // Deflates the buffer until the next append.
  void seal();
  bool sealed() const { return sealed_; }

 private:
  std::string plain() const;
  void unseal();

  std::string bytes_;  // each entry: three lengths (4 bytes each), then time, level, message
  std::size_t count_ = 0;
  std::size_t plainSize_ = 0;  // of the packed entries, when sealed
  bool sealed_ = false;
};

}  // namespace zephyn
