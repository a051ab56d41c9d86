/*
 * Assembles the program's fixed configuration from constants and embedded tables, on a joined
 * thread whose stack size is set here. The thread reports back through a flag, so the caller gets
 * either a finished context or a failure message.
 */
#include "desktop/src/application_context.hpp"

#include <pthread.h>

#include <exception>

#include "desktop/src/page_gate.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  ApplicationContext context;
  bool built = false;
};

void* build_job(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  // An exception that left a thread's start routine would end the process, so it becomes built =
  // false instead.
  try {
    job->context = build_application_context();
    job->built = true;
  } catch (...) {
    job->built = false;
  }
  return nullptr;
}

}  // namespace

ApplicationContext build_application_context() {
  ApplicationContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kProductVersion);
  context.identifier = std::string(kApplicationId);
  context.window = WindowConfig{};
  context.index_url = std::string(kAppOrigin) + std::string(kIndexPath);
  context.index_policy = content_security_policy(kIndexPath);
  // Assets and framework commands are spans, so the context only views these tables and their
  // storage must outlive it.
  context.assets = embedded_asset_files();
  context.framework_commands = allowed_framework_commands();
  return context;
}

Outcome<ApplicationContext> build_context_on_own_thread() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return fail("unable to create thread with 8MiB stack");
  ContextJob job;
  pthread_t thread;
  const bool sized = pthread_attr_setstacksize(&attributes, kContextStackBytes) == 0;
  const bool created = sized && pthread_create(&thread, &attributes, build_job, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) return fail("unable to create thread with 8MiB stack");
  // The job lives in this stack frame, so once the thread exists nothing may return before the
  // join. The join also orders the thread's writes before the read of built.
  pthread_join(thread, nullptr);
  if (!job.built) return fail("Quillmarsh desktop application context failed while it was being built");
  return std::move(job.context);
}

}  // namespace quillmarsh::desktop
