/*
 * Peels strands off an executor, down to an io_context executor where one is found, and makes a
 * new strand on what remains.
 */
#include "net/strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace net {

boost::asio::any_io_executor NewStrand(const boost::asio::any_io_executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (auto* io = executor.target<IoExecutor>()) return boost::asio::make_strand(*io);
  if (auto* strand = executor.target<boost::asio::strand<IoExecutor>>()) {
    return boost::asio::make_strand(strand->get_inner_executor());
  }
  // A strand of an any_io_executor may wrap yet another strand, so its inner executor goes through
  // this again.
  if (auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return NewStrand(strand->get_inner_executor());
  }
  return boost::asio::make_strand(executor);
}

}  // namespace net
