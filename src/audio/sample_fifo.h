// A first-in first-out queue of float samples in fixed-size chunks: appending
// at the back and removing from the front take constant time per chunk, and
// emptied chunks are kept for reuse so that a queue in steady use does not
// allocate. Not thread-safe; the speakers lock guards every queue.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

class SampleFifo {
public:
    static constexpr size_t chunk_samples = 1024;

private:
    struct Chunk {
        Chunk* next;
        float samples[chunk_samples];
    };

public:
    SampleFifo() = default;
    SampleFifo(const SampleFifo&) = delete;
    SampleFifo& operator=(const SampleFifo&) = delete;
    ~SampleFifo() {
        release_list(head_);
        release_list(spare_);
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void append(const float* samples, size_t count) {
        size_ += count;
        while (count > 0) {
            if (tail_ == nullptr || tail_fill_ == chunk_samples) add_chunk();
            size_t room = chunk_samples - tail_fill_;
            size_t n = std::min(room, count);
            std::memcpy(tail_->samples + tail_fill_, samples, n * sizeof(float));
            tail_fill_ += n;
            samples += n;
            count -= n;
        }
    }

    // Removes the oldest count samples; count must not exceed size().
    void pop(size_t count) {
        count = std::min(count, size_);
        size_ -= count;
        while (count > 0) {
            size_t end = head_ == tail_ ? tail_fill_ : chunk_samples;
            size_t available = end - head_pos_;
            if (count < available) {
                head_pos_ += count;
                return;
            }
            count -= available;
            if (head_ == tail_) {
                head_pos_ = 0;
                tail_fill_ = 0;
                return;
            }
            Chunk* next = head_->next;
            recycle(head_);
            head_ = next;
            head_pos_ = 0;
        }
        if (size_ == 0 && head_ == tail_) head_pos_ = tail_fill_ = 0;
    }

    // Copies the oldest count samples (count must not exceed size()).
    void copy_front(float* out, size_t count) const {
        const Chunk* chunk = head_;
        size_t pos = head_pos_;
        while (count > 0) {
            const size_t end = chunk == tail_ ? tail_fill_ : chunk_samples;
            const size_t n = std::min(count, end - pos);
            std::memcpy(out, chunk->samples + pos, n * sizeof(float));
            out += n;
            count -= n;
            chunk = chunk->next;
            pos = 0;
        }
    }

    // Reads the queue from its oldest sample onwards without removing anything.
    // The caller reads at most size() samples and does not change the queue
    // while reading.
    class Reader {
    public:
        float next() {
            if (pos_ == chunk_samples) {
                chunk_ = chunk_->next;
                pos_ = 0;
            }
            return chunk_->samples[pos_++];
        }

    private:
        friend class SampleFifo;
        Reader(const Chunk* chunk, size_t pos) : chunk_(chunk), pos_(pos) {}
        const Chunk* chunk_;
        size_t pos_;
    };
    Reader reader() const { return Reader(head_, head_pos_); }

private:
    static constexpr size_t max_spare = 16;

    void add_chunk() {
        Chunk* chunk = spare_;
        if (chunk) {
            spare_ = chunk->next;
            --spare_count_;
        } else {
            chunk = new Chunk;
        }
        chunk->next = nullptr;
        if (tail_) {
            tail_->next = chunk;
        } else {
            head_ = chunk;
            head_pos_ = 0;
        }
        tail_ = chunk;
        tail_fill_ = 0;
    }
    void recycle(Chunk* chunk) {
        if (spare_count_ >= max_spare) {
            delete chunk;
            return;
        }
        chunk->next = spare_;
        spare_ = chunk;
        ++spare_count_;
    }
    static void release_list(Chunk* chunk) {
        while (chunk) {
            Chunk* next = chunk->next;
            delete chunk;
            chunk = next;
        }
    }

    Chunk* head_ = nullptr;
    Chunk* tail_ = nullptr;
    size_t head_pos_ = 0;  // first sample in head_
    size_t tail_fill_ = 0; // samples written into tail_
    size_t size_ = 0;
    Chunk* spare_ = nullptr;
    size_t spare_count_ = 0;
};
