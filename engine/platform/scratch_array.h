// An array of 32-bit floats with a shape, row-major, kept in a file. The file
// is created (or overwritten) at its full size with its blocks reserved, so a
// full disk or a file-size limit fails here rather than in a later write, and
// the array reads as zeros until written. A file in a scratch directory takes
// its path from ScratchDirectory::file(), so that a clean-up signal removes it.
//
// Nothing of the file is mapped into the process: elements move between the
// file and the caller's buffers with positioned reads and writes, a whole row
// (or a run of elements) per call, and a written row is in the file when
// write() returns.
//
// Threads: any number of threads may read and write at once, as long as no
// element is written on one thread while another thread reads or writes it.
// discard_row() may run on several threads at once for different rows, while
// other threads use other rows. discard() runs while no other thread uses the
// same array; different arrays may be discarded side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnel {

class ScratchArray {
public:
    // Every extent must be at least 1. Raises FileSystemError "cannot create
    // scratch file 'PATH' of N bytes: REASON" when the file cannot be created,
    // its blocks reserved or its size set.
    ScratchArray(const std::string& path, std::vector<int64_t> shape);
    ScratchArray(const ScratchArray&) = delete;
    ScratchArray& operator=(const ScratchArray&) = delete;
    ~ScratchArray();  // closes the file; the file itself stays

    const std::string& path() const { return path_; }
    const std::vector<int64_t>& shape() const { return shape_; }
    std::size_t size() const { return count_; }
    // Elements per row (per index along the first axis, later axes flattened).
    std::size_t row_size() const { return row_; }

    // Elements [first, first + count) of the array (row-major), copied out of
    // or into the file; the range must lie inside the array. FileSystemError
    // "cannot read scratch file 'PATH': REASON" (or "cannot write ...") when
    // the file does not take or give them, an end of file included.
    void read(std::size_t first, std::size_t count, float* out) const;
    void write(std::size_t first, std::size_t count, const float* in);
    // Row i, whole.
    void read_row(std::size_t i, float* out) const { read(i * row_, row_, out); }
    void write_row(std::size_t i, const float* in) { write(i * row_, row_, in); }

    // The array's flush point, where the rows its stage wrote are in its
    // file. write() has put them there already (into the system's cache,
    // which writes them to the device in its own time), so it does nothing:
    // no wait for the device, no system call.
    void flush() const {}

    // Gives up the contents once nothing will read them again: the file keeps
    // its size and, where the file system can punch holes, its blocks are
    // freed (pages not yet written back are dropped unwritten) and the array
    // reads as zeros afterwards; elsewhere it keeps its values. Removing a
    // file whose blocks are already free is cheap, so a render discards its
    // arrays on its workers before its scratch directory goes.
    void discard();
    // The same for the whole pages inside row i alone (the partial pages at
    // its ends are shared with the rows beside it), once nothing will read
    // that row again.
    void discard_row(std::size_t i);

private:
    std::string path_;
    std::vector<int64_t> shape_;
    std::size_t count_ = 0;
    std::size_t row_ = 0;  // elements per first-axis index
    std::size_t bytes_ = 0;
    int fd_ = -1;
};

}  // namespace varnel
