// A memory-mapped file of 32-bit floats with a shape, row-major. The file is
// created (or overwritten), grown to its full size and reads as zeros until
// written; flush() writes the modified pages back to the file. A file in a
// scratch directory takes its path from ScratchDirectory::file(), so that a
// clean-up signal removes it.
//
// Whole rows may also be moved between the file and a work buffer in one call
// (read_row, write_row): the file's pages are then copied, never mapped into
// the process, which costs far less than mapping them, faulting them in and
// dropping them again.
//
// Threads: the elements may be read and written from any number of threads
// at once, as long as no element is written on one thread while another
// thread reads or writes it, through the mapping or the row functions alike.
// release() and discard_row() may run on several threads at once for
// different rows, while other threads use other rows. flush() and discard()
// run while no other thread uses the same array; different arrays may be
// flushed or discarded side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/matrix.h"

namespace varnel {

class MappedFloatFile {
public:
    // Raises FileSystemError with the platform's message when the file cannot
    // be created, grown or mapped. Every extent must be at least 1.
    MappedFloatFile(const std::string& path, std::vector<int64_t> shape);
    MappedFloatFile(const MappedFloatFile&) = delete;
    MappedFloatFile& operator=(const MappedFloatFile&) = delete;
    ~MappedFloatFile();  // unmaps and closes; the file itself stays

    const std::string& path() const { return path_; }
    const std::vector<int64_t>& shape() const { return shape_; }
    std::size_t size() const { return count_; }
    float* data() { return data_; }
    const float* data() const { return data_; }

    // Elements of index i along the first axis (all later axes flattened).
    std::span<float> row(std::size_t i);
    std::span<const float> row(std::size_t i) const;
    // Index i along the first axis of a three-dimensional array, as a matrix
    // of the two later axes.
    MatrixView<float> plane(std::size_t i);
    MatrixView<const float> plane(std::size_t i) const;

    // Elements [first, first + count) of the array (row-major), copied out of
    // or into the file. FileSystemError when the file cannot be read or written.
    void read(std::size_t first, std::size_t count, float* out) const;
    void write(std::size_t first, std::size_t count, const float* in);
    // Row i (index i along the first axis), whole.
    void read_row(std::size_t i, float* out) const { read(i * row_, row_, out); }
    void write_row(std::size_t i, const float* in) { write(i * row_, row_, in); }
    // Elements per row.
    std::size_t row_size() const { return row_; }

    // Drops the whole pages inside row i from the resident set; the contents
    // stay (modified pages are written back by the system or by flush()).
    void release(std::size_t i);

    // Writes modified pages back to the file, waiting for the writes, and
    // drops them from the resident set (the contents stay, read from the file).
    void flush();

    // Gives up the contents once nothing will read them again: the file keeps
    // its size, its pages are freed without being written back where the file
    // system can punch holes, and the array reads as zeros afterwards (or,
    // where it cannot, keeps its values). Removing a file whose pages are
    // already free is cheap, so a render discards its arrays on its workers
    // before its scratch directory goes.
    void discard();
    // The same for the whole pages inside row i alone, once nothing will read
    // that row again.
    void discard_row(std::size_t i);

private:
    std::string path_;
    std::vector<int64_t> shape_;
    std::size_t count_ = 0;
    std::size_t row_ = 0;  // elements per first-axis index
    int fd_ = -1;
    float* data_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace varnel
