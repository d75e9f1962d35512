#pragma once

// Choosing the names of the platform's temporary files, so that a test can
// plant something where the next one would be created.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace quorvane_downloader::testing {

// While it lives, temporary files take their names from `names` in turn (the
// part after ".tmp"), then "Spare0", "Spare1" and so on; with Form::Named no
// folder offers files without a name, as on a file system that has none. One
// at a time.
class PlannedTemporaryNames {
 public:
  enum class Form { AsTheFileSystemAllows, Named };

  PlannedTemporaryNames(std::vector<std::string> names, Form form) : names_(std::move(names)) {
    platform::test_hooks::replace_temporary_names([this] {
      const std::size_t index = handed_out_++;
      return index < names_.size() ? names_[index] : "Spare" + std::to_string((index - names_.size()) % 10);
    });
    platform::test_hooks::refuse_unnamed_files(form == Form::Named);
  }
  ~PlannedTemporaryNames() {
    platform::test_hooks::replace_temporary_names(nullptr);
    platform::test_hooks::refuse_unnamed_files(false);
  }
  PlannedTemporaryNames(const PlannedTemporaryNames&) = delete;
  PlannedTemporaryNames& operator=(const PlannedTemporaryNames&) = delete;

  // How many names were asked for so far.
  std::size_t handed_out() const { return handed_out_; }

 private:
  std::vector<std::string> names_;
  std::size_t handed_out_ = 0;
};

}  // namespace quorvane_downloader::testing
