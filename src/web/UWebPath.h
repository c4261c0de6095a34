// UWebPath: what a request target names inside the web folder, or that it names nothing.
//
// The target is hostile. It is taken apart with http-parser's URL reader (origin form
// "/a/b?q" and absolute form "http://host/a/b"; the query is dropped), percent-decoded once,
// and refused when it could leave the folder or reach what is not meant to be served: a ".."
// or "." segment, an empty segment ("//"), a segment starting with "." (hidden files), a
// backslash, NUL or another control character, a bad percent escape, more than kMaxPath bytes.
// A path ending in "/" names that folder's index.html; there are no listings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct SWebPath {
    std::string path;  // decoded, from the root: "/", "/session", "/js/app.js"
    std::string file;  // relative to the web folder: "index.html", "js/app.js"
};

namespace UWebPath {

constexpr size_t kMaxPath = 1024;

// The path of the target, or nothing when it is refused (answer 404).
std::optional<SWebPath> Resolve(std::string_view target);

}  // namespace UWebPath
