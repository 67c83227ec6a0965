// The studio front-end, embedded in the program: the files of the web app's build, served
// read-only, with the app's page as the answer for client-side routes.
#pragma once

#include <span>
#include <string_view>

#include "http/http.h"

namespace ui {

// One embedded file. path is relative to the page root ("index.html", "assets/app.js").
struct File {
  std::string_view path;
  std::string_view data;
  std::string_view content_type;
};

// Every embedded file, sorted by path. Generated at build time.
std::span<const File> Files();
// The file at path, or nullptr.
const File* Find(std::string_view path);

// GET and HEAD of the embedded files; extensionless paths get the page; everything else,
// paths with "..", backslashes and other methods get 404 "404 page not found".
httpd::Handler Handler();
// The page under the name "index.html".
void serveIndex(httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace ui
