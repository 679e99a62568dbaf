#include "DavivEruZiv/Services/BackgroundWork.h"

#include <pthread.h>
#include <thread>

#include <QObject>
#include <QThread>

namespace {

// Hands every transport the termination token, or the call's own token
// linked to it.
class TerminatingTransports final : public ControlPlaneTransportFactory {
public:
    TerminatingTransports(std::shared_ptr<const ControlPlaneTransportFactory> base,
                          std::shared_ptr<BackgroundWork::Termination> termination)
        : base_(std::move(base)), termination_(std::move(termination)) {}

    std::shared_ptr<ControlPlaneTransport> make(double timeoutSeconds,
                                                std::shared_ptr<UploadCancellationToken> cancellation) const override {
        if (cancellation) {
            termination_->link(cancellation);
        } else {
            cancellation = termination_->token();
        }
        return base_->make(timeoutSeconds, std::move(cancellation));
    }

private:
    std::shared_ptr<const ControlPlaneTransportFactory> base_;
    std::shared_ptr<BackgroundWork::Termination> termination_;
};

}  // namespace

BackgroundWork::Termination::Termination() = default;

bool BackgroundWork::Termination::hasBegun() const {
    const std::lock_guard guard(mutex_);
    return begun_;
}

void BackgroundWork::Termination::link(const std::shared_ptr<UploadCancellationToken>& own) {
    const std::lock_guard guard(mutex_);
    if (begun_) {
        own->cancel();
        return;
    }
    std::erase_if(linked_, [](const std::weak_ptr<UploadCancellationToken>& token) { return token.expired(); });
    for (const auto& token : linked_) {
        if (token.lock() == own) return;
    }
    linked_.push_back(own);
}

void BackgroundWork::Termination::terminate() {
    std::unique_lock lock(mutex_);
    begun_ = true;
    // A token's lock guards only its flag: cancelling never waits on a worker.
    token_->cancel();
    for (const auto& linked : linked_) {
        if (const auto token = linked.lock()) token->cancel();
    }
    linked_.clear();
    idle_.wait(lock, [this] { return running_ == 0; });
}

bool BackgroundWork::Termination::admit() {
    const std::lock_guard guard(mutex_);
    if (begun_) return false;
    ++running_;
    return true;
}

void BackgroundWork::Termination::finished() {
    {
        const std::lock_guard guard(mutex_);
        --running_;
    }
    idle_.notify_all();
}

BackgroundWork::BackgroundWork(std::shared_ptr<Termination> termination)
    : termination_(termination ? std::move(termination) : std::make_shared<Termination>()),
      mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->context = new QObject;
}

BackgroundWork::~BackgroundWork() {
    QObject* context = nullptr;
    {
        // A worker posting right now finishes its post first; none posts after.
        const std::lock_guard guard(mailbox_->mutex);
        context = mailbox_->context;
        mailbox_->context = nullptr;
    }
    // Deleting the context also drops the work already queued for it.
    if (QThread::currentThread() == context->thread()) {
        delete context;
    } else {
        context->deleteLater();
    }
}

std::shared_ptr<const ControlPlaneTransportFactory> BackgroundWork::transports(
    std::shared_ptr<const ControlPlaneTransportFactory> base) const {
    return std::make_shared<TerminatingTransports>(std::move(base), termination_);
}

BackgroundWork::Post BackgroundWork::poster() const {
    return [mailbox = mailbox_](std::function<void()> work) {
        const std::lock_guard guard(mailbox->mutex);
        if (!mailbox->context) return;
        QMetaObject::invokeMethod(mailbox->context, std::move(work), Qt::QueuedConnection);
    };
}

void BackgroundWork::start(const std::string& threadName, std::function<void()> work) {
    const std::shared_ptr<Termination> termination = termination_;
    std::thread worker;
    try {
        // Named from inside, before the call: naming from here would race
        // with a call that reads its own thread's name.
        worker = std::thread([termination, name = threadName.substr(0, 15), work = std::move(work)]() mutable {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            work();
            // The copies the call held go before the count drops, so nothing
            // of the worker's outlives the wait for it.
            work = nullptr;
            termination->finished();
        });
    } catch (...) {
        termination->finished();
        throw;
    }
    // Counted, not joined: the termination's wait stands in for the join.
    worker.detach();
}
