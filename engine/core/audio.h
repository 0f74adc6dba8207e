// Audio buffers, ordered stem maps and the planned-input record.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/matrix.h"

namespace varnel {

// Channel rows by frame columns of 64-bit samples, full scale 1.0. The sample
// rate travels beside it as a whole number of hertz.
using AudioBuffer = Matrix<double>;

// An ordered map from name to value, iterated in insertion order.
template <class V>
class OrderedMap {
public:
    using value_type = std::pair<std::string, V>;

    // Inserts a new key at the end, or replaces the value of an existing key in place.
    void set(const std::string& key, V value) {
        for (auto& e : entries_) {
            if (e.first == key) {
                e.second = std::move(value);
                return;
            }
        }
        entries_.emplace_back(key, std::move(value));
    }
    bool contains(const std::string& key) const { return find(key) != nullptr; }
    const V* find(const std::string& key) const {
        for (auto& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    V* find(const std::string& key) {
        for (auto& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    V& at(const std::string& key) {
        if (V* v = find(key)) return *v;
        throw std::out_of_range("no entry " + key);
    }
    const V& at(const std::string& key) const {
        if (const V* v = find(key)) return *v;
        throw std::out_of_range("no entry " + key);
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> k;
        k.reserve(entries_.size());
        for (auto& e : entries_) k.push_back(e.first);
        return k;
    }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    value_type& operator[](std::size_t i) { return entries_[i]; }
    const value_type& operator[](std::size_t i) const { return entries_[i]; }

private:
    std::vector<value_type> entries_;
};

// Stem name -> channels x frames buffer (taps, model stems, rendered stems).
using StemMap = OrderedMap<AudioBuffer>;

// Stem name -> read-only view of a buffer (e.g. the rendered interval of a tap).
using StemViewMap = OrderedMap<MatrixView<const double>>;

// Stem name -> applied lag in frames (positive: delayed); only shifted taps.
using LagMap = OrderedMap<int64_t>;

// One planned audio input: a display name and one path, or two paths (left
// mono side, then right). Immutable once built.
class StemInput {
public:
    StemInput(std::string name, std::vector<std::string> files)
        : name_(std::move(name)), files_(std::move(files)) {}
    const std::string& name() const { return name_; }
    const std::vector<std::string>& files() const { return files_; }
    bool operator==(const StemInput&) const = default;

private:
    std::string name_;
    std::vector<std::string> files_;
};

}  // namespace varnel
