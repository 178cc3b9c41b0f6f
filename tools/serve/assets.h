// The files of the web view (web/ and the uPlot files from npm), compiled into
// the binary at build time by cmake/embed_assets.cmake, so that the page
// works with no network and no files beside the binary.
#pragma once

#include <cstddef>

namespace tervin::serve {

struct Asset {
  const char* path;  // URL path, e.g. "/app.js"
  const char* type;  // Content-Type
  const unsigned char* data;
  size_t size;
};

extern const Asset kWebAssets[];
extern const size_t kWebAssetCount;

}  // namespace tervin::serve
