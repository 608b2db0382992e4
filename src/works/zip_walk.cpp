#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/text.h"
#include "works/zip_pack.h"

namespace qm::works {

namespace fs = std::filesystem;

namespace {

// A folder on the walk's way down, identified by device and inode.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const Ancestor> parent;
};

bool on_chain(const std::shared_ptr<const Ancestor>& chain, const struct stat& st) {
  for (const Ancestor* a = chain.get(); a; a = a->parent.get())
    if (a->dev == st.st_dev && a->ino == st.st_ino) return true;
  return false;
}

struct Pending {
  fs::path folder;
  std::string prefix;
  std::shared_ptr<const Ancestor> chain;  // the folder itself and its ancestors
};

}  // namespace

void walk_tree(const fs::path& top, const std::string& prefix, bool skip_dot_names, std::vector<PackItem>& out) {
  struct stat top_st {};
  if (::stat(top.c_str(), &top_st) != 0 || !S_ISDIR(top_st.st_mode)) return;
  std::vector<Pending> stack;
  stack.push_back({top, prefix, std::make_shared<const Ancestor>(Ancestor{top_st.st_dev, top_st.st_ino, nullptr})});
  while (!stack.empty()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(cur.folder.c_str());
    if (!dir) continue;
    while (dirent* e = ::readdir(dir)) {
      std::string_view raw(e->d_name);
      if (raw == "." || raw == "..") continue;
      if (skip_dot_names && raw.front() == '.') continue;
      fs::path item = cur.folder / std::string(raw);
      std::string name = cur.prefix.empty() ? base::lossy_utf8(raw) : cur.prefix + "/" + base::lossy_utf8(raw);
      struct stat st {};
      if (::stat(item.c_str(), &st) != 0) {
        // A dangling link or an unreadable item: treated as a file that cannot be opened.
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (on_chain(cur.chain, st)) continue;
        stack.push_back({item, std::move(name), std::make_shared<const Ancestor>(Ancestor{st.st_dev, st.st_ino, cur.chain})});
        continue;
      }
      // Only regular files are carried: reading a pipe or a device would not end.
      if (!S_ISREG(st.st_mode)) continue;
      int fd = ::open(item.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      struct stat fst {};
      bool ok = ::fstat(fd, &fst) == 0;
      ::close(fd);
      if (!ok) continue;
      out.push_back({std::move(name), std::move(item), static_cast<std::uint64_t>(fst.st_size)});
    }
    ::closedir(dir);
  }
}

}  // namespace qm::works
