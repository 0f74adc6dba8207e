// Path texts and folder listings. Paths are byte strings with "/" between
// components; nothing here resolves symbolic links.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"  // base_name

namespace varnel {

// Puts one "/" between `folder` and `name`, none when `folder` is empty or
// already ends with "/".
std::string path_join(const std::string& folder, const std::string& name);

// The current directory. Throws FileSystemError when it cannot be read (for
// instance after it was removed).
std::string current_directory();

// Lexical normalisation of an absolute or relative path: "." components and
// repeated "/" dropped, each ".." removing the component before it (at the
// root it is dropped), no trailing "/". An empty relative result is ".".
std::string normalize_path(const std::string& path);

// The path joined to the current directory when relative, then normalised.
// An empty path gives the current directory.
std::string absolute_path(const std::string& path);

// The folder holding an absolute normalised path: its last component removed,
// "/" when nothing else is left.
std::string parent_of_absolute(const std::string& absolute);

// `path` written relative to the folder `start` (both made absolute first):
// ".." for every component of `start` past the common leading components, then
// the rest of `path`; "." when they are the same. Components compare exactly.
// Throws ValueError for an empty `path`.
std::string relative_path(const std::string& path, const std::string& start);

struct DirEntry {
    std::string name;
    bool is_file = false;  // a regular file, or a link to one
    bool is_dir = false;   // a folder, or a link to one
};

// The entries of a folder except "." and "..", in the order the file system
// gives them. Throws FileSystemError ("<reason>: <path>") when the folder
// cannot be listed: missing, not a folder, no permission.
std::vector<DirEntry> list_directory(const std::string& folder);

// Existence tests; links are followed.
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// The file-system error text for an errno value and a path: "<reason>: <path>".
std::string file_system_message(int error_number, const std::string& path);

}  // namespace varnel
