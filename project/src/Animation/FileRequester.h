#pragma once
// What asks the file manager for files asynchronously (the per-actor graph is the one of the
// system). Owned through shared pointers: the manager keeps only weak pointers to requesters, so a
// requester that dies before its file arrives simply gets nothing.

#include <memory>

#include "Animation/FileID.h"
#include "Animation/IAnimationFile.h"

namespace Animation {

class FileRequesterBase : public std::enable_shared_from_this<FileRequesterBase> {
 public:
  FileRequesterBase(const FileRequesterBase&) = delete;
  FileRequesterBase& operator=(const FileRequesterBase&) = delete;

  // The file requested as `id`, or null when it failed to load. Always on the main thread (from
  // the host's task queue), never inside FileManager::RequestAnimation.
  virtual void OnAnimationLoaded(const FileID& id, std::shared_ptr<IAnimationFile> file) = 0;
  // The request for `id` was accepted; called at once on the requesting thread, possibly with the
  // manager's queue lock held. It may call FileManager::CancelRequest (the lock is recursive), but
  // must not wait for another thread that uses the manager.
  virtual void OnAnimationRequested(const FileID& id) = 0;
  virtual ~FileRequesterBase() = default;

 protected:
  FileRequesterBase() = default;
};

}  // namespace Animation
