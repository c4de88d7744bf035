/*
 * Maps the exception that ended a task or blocking function to the JoinError its join reports.
 */
#include "async/task.h"

#include <boost/system/system_error.hpp>

namespace zv::async::detail {

JoinError join_error_from(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    // Tested ahead of the std::exception handler, which would also match and report an abort as
    // Failed.
    if (se.code() == asio::error::operation_aborted) return {JoinError::Kind::Cancelled, {}};
    return {JoinError::Kind::Failed, se.what()};
  } catch (const std::exception& ex) {
    return {JoinError::Kind::Failed, ex.what()};
  } catch (...) {
    return {JoinError::Kind::Failed, "unknown exception"};
  }
}

}  // namespace zv::async::detail
