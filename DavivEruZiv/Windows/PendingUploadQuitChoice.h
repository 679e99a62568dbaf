#pragma once
// The answer to "quit while uploads are pending?", whichever alert asked it.

enum class PendingUploadQuitChoice { afterUpload, immediately, cancel };
