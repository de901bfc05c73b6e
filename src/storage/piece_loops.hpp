#pragma once
// The background loops of a PieceManager. Each holds only a weak reference and ends once the
// PieceManager is gone.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace fluxa::storage {

class PieceManager;

// Starts the writer loop (which starts the verification loop) and the request time-out loop.
void start_piece_loops(const boost::asio::any_io_executor& ex, const std::shared_ptr<PieceManager>& pm);

}  // namespace fluxa::storage
