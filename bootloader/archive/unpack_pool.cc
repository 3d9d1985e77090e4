#include "archive/unpack_pool.h"

#include <sched.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

/// More threads than this gain little against the main thread's writes and
/// cost memory: each keeps an input buffer as large as the largest stream
/// it read.
constexpr int MAX_WORKERS = 8;
/// Inflated data held ahead of the main thread, beyond the oldest entry.
constexpr uint64_t MAX_BYTES_AHEAD = 64u * 1024 * 1024;
/// Entries queued ahead per worker, so that none waits for work.
constexpr std::size_t JOBS_PER_WORKER = 4;

/// Output buffers kept for reuse: a fresh one would be page-faulted in
/// again for every entry, which costs as much as inflating it.
constexpr uint64_t MAX_BYTES_SPARE = 96u * 1024 * 1024;

struct BUFFER {
    unsigned char *data;
    std::size_t capacity;
};

struct JOB {
    const TOC_ENTRY *entry;
    uint64_t position;
    unsigned char *data;
    std::size_t capacity;
    ENTRY_DATA_RESULT result;
    bool taken;  // a worker is inflating it, or has
    bool done;
};

}  // namespace

struct UNPACK_POOL {
    int archive_fd;
    int workers;
    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    std::deque<JOB> jobs;  // in TOC order; the front is the oldest
    uint64_t bytes_queued;
    std::vector<BUFFER> spare;  // given back by the main thread
    uint64_t bytes_spare;
    bool stopping;
    std::vector<std::thread> threads;
    ENTRY_BUFFERS own_buffers;  // for the jobs the main thread does itself
};

namespace {

/// A spare buffer of at least size bytes, or a new one; pool->lock held.
BUFFER buffer_for(UNPACK_POOL *pool, std::size_t size) {
    for (std::size_t i = 0; i < pool->spare.size(); ++i) {
        if (pool->spare[i].capacity < size) continue;
        BUFFER found = pool->spare[i];
        pool->spare[i] = pool->spare.back();
        pool->spare.pop_back();
        pool->bytes_spare -= found.capacity;
        return found;
    }
    return {nullptr, size};
}

void inflate_job(UNPACK_POOL *pool, JOB *job, ENTRY_BUFFERS *buffers, BUFFER buffer) {
    if (buffer.data == nullptr) buffer.data = static_cast<unsigned char *>(std::malloc(buffer.capacity));
    job->data = buffer.data;
    job->capacity = buffer.capacity;
    if (job->data == nullptr) {
        job->result = {ENTRY_DATA_NO_MEMORY, 0, ENOMEM, 0};
        return;
    }
    job->result = entry_data_to_memory(buffers, pool->archive_fd, job->position, job->entry, job->data);
}

JOB *next_untaken(UNPACK_POOL *pool) {
    for (JOB &job : pool->jobs)
        if (!job.taken) return &job;
    return nullptr;
}

void worker_loop(UNPACK_POOL *pool) {
    ENTRY_BUFFERS buffers = {};
    std::unique_lock<std::mutex> held(pool->lock);
    for (;;) {
        JOB *job = nullptr;
        pool->work_ready.wait(held, [pool, &job] {
            return pool->stopping || (job = next_untaken(pool)) != nullptr;
        });
        if (pool->stopping) break;
        job->taken = true;
        std::size_t size = job->entry->uncompressed_length > 0 ? job->entry->uncompressed_length : 1;
        BUFFER buffer = buffer_for(pool, size);
        held.unlock();
        inflate_job(pool, job, &buffers, buffer);
        held.lock();
        job->done = true;
        pool->work_done.notify_all();
    }
    held.unlock();
    entry_buffers_release(&buffers);
}

void start_worker_if_useful(UNPACK_POOL *pool) {
    if (static_cast<int>(pool->threads.size()) >= pool->workers) return;
    if (pool->jobs.size() <= pool->threads.size()) return;  // the ones there are suffice
    try {
        pool->threads.emplace_back(worker_loop, pool);
    } catch (...) {
        pool->workers = static_cast<int>(pool->threads.size());
    }
}

}  // namespace

int available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

UNPACK_POOL *unpack_pool_create(int archive_fd, int workers) {
    if (workers < 1) return nullptr;
    UNPACK_POOL *pool = new (std::nothrow) UNPACK_POOL();
    if (pool == nullptr) return nullptr;
    pool->archive_fd = archive_fd;
    pool->workers = workers > MAX_WORKERS ? MAX_WORKERS : workers;
    return pool;
}

bool unpack_pool_has_room(const UNPACK_POOL *pool, const TOC_ENTRY *entry) {
    if (entry->compression_flag != 1 || !entry_data_fits_whole(entry)) return false;
    if (pool->workers == 0) return false;  // no thread could be started
    if (pool->jobs.empty()) return true;
    if (pool->jobs.size() >= JOBS_PER_WORKER * static_cast<std::size_t>(pool->workers)) return false;
    return pool->bytes_queued + entry->uncompressed_length <= MAX_BYTES_AHEAD;
}

bool unpack_pool_offer(UNPACK_POOL *pool, const TOC_ENTRY *entry, uint64_t position) {
    {
        std::lock_guard<std::mutex> held(pool->lock);
        try {
            pool->jobs.push_back(JOB{entry, position, nullptr, 0, {ENTRY_DATA_OK, 0, 0, 0}, false, false});
        } catch (...) {
            return false;
        }
        pool->bytes_queued += entry->uncompressed_length;
        start_worker_if_useful(pool);
        if (pool->threads.empty()) {
            pool->jobs.pop_back();
            pool->bytes_queued -= entry->uncompressed_length;
            return false;
        }
    }
    pool->work_ready.notify_one();
    return true;
}

bool unpack_pool_take(UNPACK_POOL *pool, const TOC_ENTRY *entry, unsigned char **data,
                      std::size_t *capacity, ENTRY_DATA_RESULT *result) {
    std::unique_lock<std::mutex> held(pool->lock);
    if (pool->jobs.empty() || pool->jobs.front().entry != entry) return false;
    JOB *front = &pool->jobs.front();
    if (!front->taken) {
        // No worker has come to it yet: waiting would only add a wake-up.
        front->taken = true;
        std::size_t size = entry->uncompressed_length > 0 ? entry->uncompressed_length : 1;
        BUFFER buffer = buffer_for(pool, size);
        held.unlock();
        inflate_job(pool, front, &pool->own_buffers, buffer);
        held.lock();
        front->done = true;
    }
    pool->work_done.wait(held, [pool] { return pool->jobs.front().done; });
    JOB job = pool->jobs.front();
    pool->jobs.pop_front();
    pool->bytes_queued -= entry->uncompressed_length;
    *data = job.data;
    *capacity = job.capacity;
    *result = job.result;
    return true;
}

void unpack_pool_recycle(UNPACK_POOL *pool, unsigned char *data, std::size_t capacity) {
    if (data == nullptr) return;
    {
        std::lock_guard<std::mutex> held(pool->lock);
        if (pool->bytes_spare + capacity <= MAX_BYTES_SPARE) {
            try {
                pool->spare.push_back({data, capacity});
                pool->bytes_spare += capacity;
                return;
            } catch (...) {
            }
        }
    }
    std::free(data);
}

void unpack_pool_destroy(UNPACK_POOL *pool) {
    if (pool == nullptr) return;
    {
        std::lock_guard<std::mutex> held(pool->lock);
        pool->stopping = true;
    }
    pool->work_ready.notify_all();
    for (std::thread &thread : pool->threads) thread.join();
    for (JOB &job : pool->jobs) std::free(job.data);
    for (BUFFER &buffer : pool->spare) std::free(buffer.data);
    entry_buffers_release(&pool->own_buffers);
    delete pool;
}
