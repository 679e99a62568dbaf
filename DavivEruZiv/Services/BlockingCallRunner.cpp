#include "DavivEruZiv/Services/BlockingCallRunner.h"

#include <pthread.h>
#include <thread>

#include <QObject>
#include <QThread>

BlockingCallRunner::BlockingCallRunner() : mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->context = new QObject;
}

BlockingCallRunner::~BlockingCallRunner() {
    QObject* context = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mailbox_->mutex);
        context = mailbox_->context;
        mailbox_->context = nullptr;
    }
    // Deleting the context also discards the answers already queued for it.
    if (QThread::currentThread() == context->thread()) {
        delete context;
    } else {
        context->deleteLater();
    }
}

void BlockingCallRunner::start(const std::string& threadName, std::function<void()> work) {
    std::thread worker(std::move(work));
    ::pthread_setname_np(worker.native_handle(), threadName.substr(0, 15).c_str());
    // Like a global queue: a call blocks only its own thread and ends by
    // itself within its transport's timeout.
    worker.detach();
}

void BlockingCallRunner::deliver(const std::weak_ptr<Mailbox>& mailbox, std::function<void()> work) {
    const auto box = mailbox.lock();
    if (!box) return;
    // Held while posting, so the runner cannot delete the context meanwhile.
    const std::lock_guard<std::mutex> lock(box->mutex);
    if (!box->context) return;
    QMetaObject::invokeMethod(box->context, std::move(work), Qt::QueuedConnection);
}
