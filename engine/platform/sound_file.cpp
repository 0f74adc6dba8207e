#include "platform/sound_file.h"

namespace varnel {

SoundFile& SoundFile::operator=(SoundFile&& other) noexcept {
    if (this != &other) {
        close();
        file_ = other.file_;
        other.file_ = nullptr;
    }
    return *this;
}

int SoundFile::close() noexcept {
    if (!file_) return 0;
    SNDFILE* f = file_;
    file_ = nullptr;
    return sf_close(f);
}

}  // namespace varnel
