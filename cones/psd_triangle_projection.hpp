// cones/psd_triangle_projection.hpp — projection onto the PSD cone in packed (svec) form and its
// Jacobian, for the exact backward pass. The cone is self-dual, so this one projection serves.
#pragma once

#include <span>
#include <vector>

#include "cones/cone_spec.hpp"
#include "cones/derivative_block.hpp"

namespace quorix::cones {

// svec(Q·max(Λ, 0)·Qᵀ) for the k × k matrix X = smat(v), X = Q·Λ·Qᵀ.
std::vector<double> psd_projection(std::span<const double> v, std::size_t k);

// The Jacobian at v as a Dense block of order k(k+1)/2: column q is svec(Q·(Ω ∘ QᵀE_qQ)·Qᵀ) with
// E_q = smat(e_q) and Ω the divided differences of max(λ, 0) over the eigenvalues. A failed
// eigen-decomposition stops the call ("Eigval error in PSD derivative…").
ConeDerivativeBlock projection_derivative_exact(const PSDTriangleConeT& spec, std::span<const double> v);

}  // namespace quorix::cones
