#include "archive/unpack_pool.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "archive/format_names.h"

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
    int written_fd;  // the unnamed file holding the data, or -1
    bool taken;      // a worker is inflating it, or has
    bool done;
};

/// The chunks of the one entry the main thread is writing, handed out in
/// order. Once a chunk fails no later one is handed out, so that the first
/// failure in order is the one every chunk before it has come to.
struct CHUNK_WORK {
    const CHUNK_LIST *list;
    uint64_t position;
    int target_fd;
    uint32_t next;         // the next chunk to hand out
    uint64_t next_offset;  // where it goes in the file
    uint32_t finished;     // chunks handed out and done
    std::vector<unsigned long> adlers;
    bool failed;
    uint32_t failed_at;
    ENTRY_DATA_RESULT failure;
};

}  // namespace

struct UNPACK_POOL {
    int archive_fd;
    int target_dir_fd;  // -1 once workers stop writing
    int writes_under_way;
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
    CHUNK_WORK *chunk_work;     // null when no entry is being written in chunks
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

/// The job's inflated data in a new unnamed file under the target directory,
/// with the mode its file gets; -1 when any step fails (the main thread then
/// writes the file itself and meets the failure in order, if it lasts).
int write_unnamed(int target_dir_fd, const JOB *job) {
    int fd = openat(target_dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const unsigned char *from = job->data;
    std::size_t left = job->entry->uncompressed_length;
    while (left > 0) {
        ssize_t put = write(fd, from, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        from += put;
        left -= static_cast<std::size_t>(put);
    }
    if (left > 0 || fchmod(fd, job->entry->type_code == TYPE_BINARY ? 0700 : 0600) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void inflate_job(UNPACK_POOL *pool, JOB *job, ENTRY_BUFFERS *buffers, BUFFER buffer) {
    if (buffer.data == nullptr)
        buffer.data = static_cast<unsigned char *>(std::malloc(buffer.capacity));
    job->data = buffer.data;
    job->capacity = buffer.capacity;
    if (job->data == nullptr) {
        job->result = {ENTRY_DATA_NO_MEMORY, 0, ENOMEM, 0};
        return;
    }
    job->result =
        entry_data_to_memory(buffers, pool->archive_fd, job->position, job->entry, job->data);
    if (job->result.fault != ENTRY_DATA_OK) return;
    int target_dir_fd;
    {
        std::lock_guard<std::mutex> held(pool->lock);
        target_dir_fd = pool->target_dir_fd;
        if (target_dir_fd >= 0) ++pool->writes_under_way;
    }
    if (target_dir_fd < 0) return;
    int fd = write_unnamed(target_dir_fd, job);
    std::lock_guard<std::mutex> held(pool->lock);
    --pool->writes_under_way;
    // Stopped meanwhile: the file would hold space the main thread may need.
    if (fd >= 0 && pool->target_dir_fd < 0) {
        close(fd);
        fd = -1;
    }
    job->written_fd = fd;
    pool->work_done.notify_all();
}

bool chunk_available(const UNPACK_POOL *pool) {
    const CHUNK_WORK *work = pool->chunk_work;
    return work != nullptr && !work->failed && work->next < work->list->count;
}

/// Takes the next chunk, inflates it with buffers and records how it went;
/// held (on pool->lock) is locked on entry and on return.
void run_one_chunk(UNPACK_POOL *pool, ENTRY_BUFFERS *buffers, std::unique_lock<std::mutex> &held) {
    CHUNK_WORK *work = pool->chunk_work;
    uint32_t number = work->next++;
    uint64_t offset = work->next_offset;
    work->next_offset += chunk_at(work->list, number).length;
    held.unlock();
    unsigned long adler = 0;
    ENTRY_DATA_RESULT result =
        entry_data_chunk(buffers, pool->archive_fd, work->position, work->list, number, offset,
                         work->target_fd, &adler);
    held.lock();
    work->adlers[number] = adler;
    if (result.fault != ENTRY_DATA_OK && (!work->failed || number < work->failed_at)) {
        work->failed = true;
        work->failed_at = number;
        work->failure = result;
    }
    ++work->finished;
    pool->work_done.notify_all();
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
            return pool->stopping || chunk_available(pool) || (job = next_untaken(pool)) != nullptr;
        });
        if (pool->stopping) break;
        if (chunk_available(pool)) {
            run_one_chunk(pool, &buffers, held);
            continue;
        }
        job->taken = true;
        std::size_t size =
            job->entry->uncompressed_length > 0 ? job->entry->uncompressed_length : 1;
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

UNPACK_POOL *unpack_pool_create(int archive_fd, int target_dir_fd, int workers) {
    if (workers < 1) return nullptr;
    UNPACK_POOL *pool = new (std::nothrow) UNPACK_POOL();
    if (pool == nullptr) return nullptr;
    pool->archive_fd = archive_fd;
    pool->target_dir_fd = target_dir_fd;
    pool->workers = workers > MAX_WORKERS ? MAX_WORKERS : workers;
    return pool;
}

bool unpack_pool_has_room(const UNPACK_POOL *pool, const TOC_ENTRY *entry) {
    if (entry->compression_flag != 1 || !entry_data_fits_whole(entry)) return false;
    if (pool->workers == 0) return false;  // no thread could be started
    if (pool->jobs.empty()) return true;
    if (pool->jobs.size() >= JOBS_PER_WORKER * static_cast<std::size_t>(pool->workers))
        return false;
    return pool->bytes_queued + entry->uncompressed_length <= MAX_BYTES_AHEAD;
}

bool unpack_pool_offer(UNPACK_POOL *pool, const TOC_ENTRY *entry, uint64_t position) {
    {
        std::lock_guard<std::mutex> held(pool->lock);
        try {
            pool->jobs.push_back(
                JOB{entry, position, nullptr, 0, {ENTRY_DATA_OK, 0, 0, 0}, -1, false, false});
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
                      std::size_t *capacity, ENTRY_DATA_RESULT *result, int *written_fd) {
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
    *written_fd = job.written_fd;
    return true;
}

ENTRY_DATA_RESULT unpack_pool_inflate_chunks(UNPACK_POOL *pool, const TOC_ENTRY *entry,
                                             uint64_t position, const CHUNK_LIST *list,
                                             int target_fd) {
    CHUNK_WORK work = {list, position, target_fd, 0, 0, 0, {}, false, 0, {ENTRY_DATA_OK, 0, 0, 0}};
    try {
        work.adlers.resize(list->count);
    } catch (...) {
        return {ENTRY_DATA_NO_MEMORY, 0, ENOMEM, 0};
    }
    std::unique_lock<std::mutex> held(pool->lock);
    pool->chunk_work = &work;
    // Threads are started for chunks as they are for entries: as many as
    // there is work for, up to the pool's number.
    while (static_cast<int>(pool->threads.size()) < pool->workers &&
           pool->threads.size() + 1 < list->count) {
        try {
            pool->threads.emplace_back(worker_loop, pool);
        } catch (...) {
            pool->workers = static_cast<int>(pool->threads.size());
        }
    }
    pool->work_ready.notify_all();
    while (chunk_available(pool)) run_one_chunk(pool, &pool->own_buffers, held);
    pool->work_done.wait(held, [&work] { return work.finished == work.next; });
    pool->chunk_work = nullptr;
    held.unlock();
    if (work.failed) return work.failure;
    unsigned long combined = entry_data_adler_start();
    for (uint32_t number = 0; number < list->count; ++number)
        entry_data_adler_add(&combined, work.adlers[number], chunk_at(list, number).length);
    return entry_data_check_trailer(pool->archive_fd, position, entry, combined);
}

bool unpack_pool_writes(const UNPACK_POOL *pool) {
    std::lock_guard<std::mutex> held(const_cast<UNPACK_POOL *>(pool)->lock);
    return pool->target_dir_fd >= 0;
}

void unpack_pool_stop_writing(UNPACK_POOL *pool) {
    std::unique_lock<std::mutex> held(pool->lock);
    pool->target_dir_fd = -1;
    pool->work_done.wait(held, [pool] { return pool->writes_under_way == 0; });
    for (JOB &job : pool->jobs) {
        if (job.written_fd >= 0) close(job.written_fd);
        job.written_fd = -1;
    }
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
    for (JOB &job : pool->jobs) {
        std::free(job.data);
        if (job.written_fd >= 0) close(job.written_fd);
    }
    for (BUFFER &buffer : pool->spare) std::free(buffer.data);
    entry_buffers_release(&pool->own_buffers);
    delete pool;
}
