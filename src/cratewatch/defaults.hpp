// The public package index that the default settings point at, named once for every query file.
#pragma once

namespace cratewatch {

// The index pip uses when nothing else is configured; the default index and API URLs are built from it.
inline constexpr const char public_index_host[] = "pypi.org";

}  // namespace cratewatch
