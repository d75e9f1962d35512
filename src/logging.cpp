#include "logging.h"

namespace quorvane_downloader::logging {

void event(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}

}  // namespace quorvane_downloader::logging
