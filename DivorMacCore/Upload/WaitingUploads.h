#pragma once
// What still waits for upload, sorted by what will become of it if the
// participant quits now: the one answer that the quit question, the upload
// card's count and the quit after upload all read. A recording of another
// collection is in none of these counts: it can never go up under this one.
// A plain value.

struct WaitingUploads {
    // Sessions that go up while the application runs and carry on from where
    // they stopped at the next start.
    long long uploading = 0;
    // Sessions whose upload stopped for a cause someone has to look at; no
    // automatic retry until then.
    long long heldForReview = 0;
    // Sessions that go up only after the participant signs in again.
    long long awaitingSignIn = 0;
    // The sessions folder cannot be listed: it may hold recordings that no
    // count here can include.
    bool folderUnreadable = false;
    // Client events wait for delivery (an outbox that cannot be read too).
    bool events = false;

    long long sessions() const { return uploading + heldForReview + awaitingSignIn; }
    // Anything that a quit would leave behind.
    bool any() const { return sessions() > 0 || folderUnreadable || events; }
    // Waiting would send something: a quit after upload has work to wait for.
    bool sendsWhileWaiting() const { return uploading > 0 || events; }

    bool operator==(const WaitingUploads&) const = default;
};
