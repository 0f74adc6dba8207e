// A fresh folder for one test, removed with its contents.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace varnel::testing {

// Removes a file or a folder with everything below it; symbolic links are
// removed, never followed. Best effort: what cannot be removed stays.
inline void remove_tree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") remove_tree(path + "/" + n);
            }
            ::closedir(d);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// A fresh folder under the temporary directory ($TMPDIR, else /tmp).
class TempDir {
public:
    TempDir() : path(make()) {}
    ~TempDir() { remove_tree(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string path;

    std::string operator/(const std::string& rel) const { return path + "/" + rel; }

    // Creates the folders of `rel` below this folder.
    std::string mkdirs(const std::string& rel) const {
        std::string p = path;
        std::size_t i = 0;
        while (i <= rel.size()) {
            std::size_t j = rel.find('/', i);
            if (j == std::string::npos) j = rel.size();
            if (j > i) {
                p += "/" + rel.substr(i, j - i);
                ::mkdir(p.c_str(), 0755);
            }
            i = j + 1;
        }
        return p;
    }

    // Writes a small non-audio file (any bytes) at `rel`, creating its folders.
    std::string touch(const std::string& rel, const std::string& bytes = "x") const {
        auto slash = rel.rfind('/');
        if (slash != std::string::npos) mkdirs(rel.substr(0, slash));
        std::string p = *this / rel;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

private:
    static std::string make() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/varnel-test-XXXXXX";
        if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a folder from " + templ);
        return templ;
    }
};

}  // namespace varnel::testing
