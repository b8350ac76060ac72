// SPDX-License-Identifier: MIT
// A pthread mutex held for a scope, so that no early return leaves it locked.
#ifndef RASTRA_COMMON_SCOPED_LOCK_H
#define RASTRA_COMMON_SCOPED_LOCK_H

#include <pthread.h>

namespace rastra {

class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t& m) : m_(&m) { pthread_mutex_lock(m_); }
    ~ScopedLock() {
        if (m_) pthread_mutex_unlock(m_);
    }
    // Lets go before the scope ends (for a wait or a call that must not
    // run under the lock); the destructor then does nothing.
    void unlock() {
        if (m_) pthread_mutex_unlock(m_);
        m_ = nullptr;
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    pthread_mutex_t* m_;
};

}  // namespace rastra

#endif
