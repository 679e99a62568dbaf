#include "DavivEruZiv/Services/MainThreadHandoff.h"

#include <pthread.h>
#include <thread>

MainThreadHandoff::MainThreadHandoff() : context_(std::make_unique<QObject>()), shared_(std::make_shared<Shared>()) {
    shared_->context = context_.get();
}

MainThreadHandoff::~MainThreadHandoff() {
    {
        // A worker posting right now finishes its post first; none posts after.
        const std::lock_guard guard(shared_->lock);
        shared_->context = nullptr;
    }
    // Deleting the context drops the work already queued for it.
    context_.reset();
}

MainThreadHandoff::Post MainThreadHandoff::poster() const {
    return [shared = shared_](std::function<void()> work) {
        const std::lock_guard guard(shared->lock);
        if (!shared->context) return;
        QMetaObject::invokeMethod(shared->context, std::move(work), Qt::QueuedConnection);
    };
}

void MainThreadHandoff::runDetached(const std::string& threadName, std::function<void()> work) {
    std::thread worker(std::move(work));
    ::pthread_setname_np(worker.native_handle(), threadName.substr(0, 15).c_str());
    worker.detach();
}
