#include <boost/asio/detail/thread_info_base.hpp>
