// bench/ldl.cpp — times the sparse LDLᵀ library behind "sldl" (and QDLDL for reference) on KKT
// matrices: symbolic analysis, numeric factorisation and one solve, per engine and thread count,
// with GFLOP/s and the relative residual ‖Kx − b‖/‖b‖ of each run. Built with -DQX_BUILD_BENCH=ON.
//
//   qx_bench_ldl [--threads 1,2,4,8] [--engines auto,simplicial,supernodal,qdldl] [--grid K] [--dense N]
//                [--seconds S] [--save-perm DIR] [--kernel N] FILE.kkt ...
//
// FILE.kkt: written by bench/export_kkt.py (upper triangle, CSC). --grid K adds the KKT matrix of a
// 2-D grid QP (P the 5-point Laplacian of a K×K grid plus I, A = I: box constraints); --dense N a
// dense N×N block (P dense, A empty). Every matrix is ordered once by AMD (the backend's ordering).
// --save-perm writes each ordering as DIR/NAME.perm (n uint64, perm[new] = old) for bench/ldl_pardiso.py,
// and each generated matrix (--grid, --dense) as DIR/NAME.kkt, so that it times the same matrices.
// --kernel N times the dense product alone (C −= A·Bᵀ, N×N×k for k = 64 and 256, every version this
// processor runs), to set beside a one-core GEMM.
// nnzL counts the stored entries of L below the diagonal (with the zeros that merged supernodes store),
// pattern the entries of its exact pattern.
// Times are the minimum over repetitions that fill about S seconds (at least 3, default S = 1); the
// symbolic time leaves out freeing the previous repetition's result.
// GFLOP/s counts Σ_j c_j(c_j + 3) over the column counts c_j of the pattern of L (multiplies and
// adds of the updates, the scaling by the pivots and the pivot updates), stored zeros not counted;
// a solve counts 4·nnz(L) + n.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "linalg/amd_order.hpp"
#include "linalg/ldl_solver.hpp"
#include "linalg/sldl/dense_kernels.hpp"
#include "linalg/sldl/sldl.hpp"

namespace {

using quorix::linalg::CscMatrix;
namespace sldl = quorix::linalg::sldl;

constexpr double kSigma = 1e-8;
constexpr double kDelta = 1e-7;

struct Named {
  std::string name;
  CscMatrix K;  // upper triangle, rows ascending
  bool generated = false;  // built here, not read from a file
};

CscMatrix read_kkt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::uint64_t head[2];
  in.read(reinterpret_cast<char*>(head), sizeof head);
  CscMatrix K;
  K.m = K.n = head[0];
  K.colptr.resize(head[0] + 1);
  K.rowval.resize(head[1]);
  K.nzval.resize(head[1]);
  in.read(reinterpret_cast<char*>(K.colptr.data()), static_cast<std::streamsize>(K.colptr.size() * 8));
  in.read(reinterpret_cast<char*>(K.rowval.data()), static_cast<std::streamsize>(K.rowval.size() * 8));
  in.read(reinterpret_cast<char*>(K.nzval.data()), static_cast<std::streamsize>(K.nzval.size() * 8));
  if (!in) throw std::runtime_error("short file " + path);
  return K;
}

// The file format of read_kkt: n, nnz, then colptr, rowval (uint64) and nzval (double).
void write_kkt(const std::string& path, const CscMatrix& K) {
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t head[2] = {K.n, K.nnz()};
  out.write(reinterpret_cast<const char*>(head), sizeof head);
  out.write(reinterpret_cast<const char*>(K.colptr.data()), static_cast<std::streamsize>(K.colptr.size() * 8));
  out.write(reinterpret_cast<const char*>(K.rowval.data()), static_cast<std::streamsize>(K.rowval.size() * 8));
  out.write(reinterpret_cast<const char*>(K.nzval.data()), static_cast<std::streamsize>(K.nzval.size() * 8));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Upper triangle from (row, col, value) triplets with row ≤ col, rows ascending in each column.
CscMatrix from_triplets(std::uint64_t n, std::vector<std::uint64_t> ri, std::vector<std::uint64_t> ci,
                        std::vector<double> v) {
  // Bucket by row, then by column: the second pass emits rows ascending within each column.
  const std::size_t nnz = v.size();
  std::vector<std::uint64_t> rp(n + 1, 0), order(nnz);
  for (auto r : ri) ++rp[r + 1];
  for (std::uint64_t i = 0; i < n; ++i) rp[i + 1] += rp[i];
  std::vector<std::uint64_t> next(rp.begin(), rp.end() - 1);
  for (std::size_t t = 0; t < nnz; ++t) order[next[ri[t]]++] = t;
  CscMatrix K;
  K.m = K.n = n;
  K.colptr.assign(n + 1, 0);
  for (auto c : ci) ++K.colptr[c + 1];
  for (std::uint64_t j = 0; j < n; ++j) K.colptr[j + 1] += K.colptr[j];
  K.rowval.resize(nnz);
  K.nzval.resize(nnz);
  std::vector<std::uint64_t> fill(K.colptr.begin(), K.colptr.end() - 1);
  for (auto t : order) {
    const std::uint64_t q = fill[ci[t]]++;
    K.rowval[q] = ri[t];
    K.nzval[q] = v[t];
  }
  return K;
}

CscMatrix grid_kkt(std::uint64_t k) {
  const std::uint64_t n = k * k, m = n;
  std::vector<std::uint64_t> ri, ci;
  std::vector<double> v;
  auto add = [&](std::uint64_t r, std::uint64_t c, double x) {
    ri.push_back(std::min(r, c));
    ci.push_back(std::max(r, c));
    v.push_back(x);
  };
  for (std::uint64_t y = 0; y < k; ++y) {
    for (std::uint64_t x = 0; x < k; ++x) {
      const std::uint64_t i = y * k + x;
      add(i, i, 5.0 + kSigma);
      if (x + 1 < k) add(i, i + 1, -1.0);
      if (y + 1 < k) add(i, i + k, -1.0);
      add(i, n + i, 1.0);  // A = I
      add(n + i, n + i, -kDelta);
    }
  }
  return from_triplets(n + m, ri, ci, v);
}

CscMatrix dense_kkt(std::uint64_t n) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::uint64_t> ri, ci;
  std::vector<double> v;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i <= j; ++i) {
      ri.push_back(i);
      ci.push_back(j);
      v.push_back(i == j ? static_cast<double>(n) : u(rng));
    }
  }
  return from_triplets(n, ri, ci, v);
}

// The upper triangle of P·K·Pᵀ (iperm[old] = new), rows ascending.
CscMatrix permuted(const CscMatrix& K, const std::vector<std::uint64_t>& iperm) {
  std::vector<std::uint64_t> ri, ci;
  std::vector<double> v;
  for (std::uint64_t j = 0; j < K.n; ++j) {
    for (std::uint64_t p = K.colptr[j]; p < K.colptr[j + 1]; ++p) {
      const std::uint64_t a = iperm[K.rowval[p]], b = iperm[j];
      ri.push_back(std::min(a, b));
      ci.push_back(std::max(a, b));
      v.push_back(K.nzval[p]);
    }
  }
  return from_triplets(K.n, ri, ci, v);
}

// y = K·x for K given by its upper triangle.
std::vector<double> sym_mul(const CscMatrix& K, const std::vector<double>& x) {
  std::vector<double> y(K.n, 0.0);
  for (std::uint64_t j = 0; j < K.n; ++j) {
    for (std::uint64_t p = K.colptr[j]; p < K.colptr[j + 1]; ++p) {
      const std::uint64_t i = K.rowval[p];
      y[i] += K.nzval[p] * x[j];
      if (i != j) y[j] += K.nzval[p] * x[i];
    }
  }
  return y;
}

double rel_residual(const CscMatrix& K, const std::vector<double>& x, const std::vector<double>& b) {
  const std::vector<double> kx = sym_mul(K, x);
  double r = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    r += (kx[i] - b[i]) * (kx[i] - b[i]);
    nb += b[i] * b[i];
  }
  return std::sqrt(r) / std::sqrt(nb);
}

// `untimed` runs before each repetition, outside the clock: it drops the previous result, so that
// freeing it is not counted as part of the work that builds the next.
template <class F, class G>
double min_time(double seconds, F&& f, G&& untimed) {
  double best = 1e300, total = 0.0;
  for (int rep = 0; rep < 200 && (rep < 3 || total < seconds); ++rep) {
    untimed();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, dt);
    total += dt;
  }
  return best;
}

template <class F>
double min_time(double seconds, F&& f) {
  return min_time(seconds, f, [] {});
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t a = 0;
  while (a <= s.size()) {
    const std::size_t b = std::min(s.find(',', a), s.size());
    out.push_back(s.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

struct Options {
  std::vector<std::size_t> threads{1, 2, 4, 8};
  std::vector<std::string> engines{"auto", "simplicial", "supernodal", "qdldl"};
  double seconds = 1.0;
  std::string perm_dir;  // when set: writes NAME.perm there (the AMD ordering, for bench/ldl_pardiso.py)
                         // and NAME.kkt for a generated matrix
};

void bench_matrix(const Named& mat, const Options& opt) {
  const CscMatrix& K = mat.K;
  const quorix::linalg::AmdOrdering ord = quorix::linalg::amd_order(K, 1.5);
  if (!opt.perm_dir.empty()) {
    std::ofstream out(opt.perm_dir + "/" + mat.name + ".perm", std::ios::binary);
    out.write(reinterpret_cast<const char*>(ord.perm.data()), static_cast<std::streamsize>(ord.perm.size() * 8));
    if (mat.generated) write_kkt(opt.perm_dir + "/" + mat.name + ".kkt", K);
  }
  const CscMatrix PK = permuted(K, ord.iperm);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> b(K.n);
  for (auto& x : b) x = u(rng);

  for (const std::string& engine : opt.engines) {
    if (engine == "qdldl") {
      quorix::linalg::LdlSettings settings;
      settings.direct_solve_method = "qdldl";
      std::vector<std::int8_t> signs(K.n, 1);
      std::unique_ptr<quorix::linalg::LdlSolver> solver;
      const double t_sym = min_time(opt.seconds, [&] {
        solver = quorix::linalg::new_qdldl_solver(K, signs, settings, ord.perm);
      }, [&] { solver.reset(); });
      bool ok = true;
      const double t_num = min_time(opt.seconds, [&] { ok = solver->refactor(); });
      std::vector<double> x(K.n);
      const double t_sol = min_time(opt.seconds, [&] { solver->solve(x, b); });
      const auto nnz_l = static_cast<unsigned long long>(solver->linear_solver_info().nnzL);
      std::printf("%-10s %8llu %9llu %10llu %10llu %-10s %2d %9.4f %9.4f %9.4f %7s %10.2e%s\n", mat.name.c_str(),
                  static_cast<unsigned long long>(K.n), static_cast<unsigned long long>(K.nnz()), nnz_l, nnz_l,
                  "qdldl", 1, t_sym, t_num, t_sol,
                  "-", rel_residual(K, x, b), ok ? "" : "  (factorisation failed)");
      std::fflush(stdout);
      continue;
    }
    const sldl::Engine e = engine == "auto"         ? sldl::Engine::Auto
                           : engine == "supernodal" ? sldl::Engine::Supernodal
                                                    : sldl::Engine::Simplicial;
    for (const std::size_t t : opt.threads) {
      tbb::task_arena arena(static_cast<int>(t));
      arena.execute([&] {
        sldl::SymbolicFactor s;
        const double t_sym = min_time(opt.seconds, [&] {
          s = sldl::analyse(PK.n, PK.colptr, PK.rowval, e, sldl::Parallelism{t}).value();
        }, [&] { s = {}; });
        double flops = 0.0;
        for (auto c : s.col_counts) flops += static_cast<double>(c) * (static_cast<double>(c) + 3.0);
        std::vector<double> factor(s.factor_values);
        sldl::ScratchBuffer scratch(sldl::combined_scratch(s));
        const sldl::Regularisation reg{1e-13, 2e-7};
        bool ok = true;
        const double t_num = min_time(opt.seconds, [&] {
          ok = sldl::factorise(s, PK.nzval, factor, reg, sldl::Parallelism{t}, scratch.span());
        });
        std::vector<double> x(PK.n), pb(PK.n);
        for (std::uint64_t i = 0; i < K.n; ++i) pb[ord.iperm[i]] = b[i];
        const double t_sol = min_time(opt.seconds, [&] {
          x = pb;
          sldl::solve(s, factor, x, sldl::Parallelism{t}, scratch.span());
        });
        std::printf("%-10s %8llu %9llu %10llu %10llu %-10s %2zu %9.4f %9.4f %9.4f %7.2f %10.2e%s\n",
                    mat.name.c_str(), static_cast<unsigned long long>(K.n), static_cast<unsigned long long>(K.nnz()),
                    static_cast<unsigned long long>(s.nnz_l()), static_cast<unsigned long long>(s.nnz_pattern()),
                    e != sldl::Engine::Auto                    ? engine.c_str()
                    : s.engine == sldl::Engine::Supernodal ? "auto:sn"
                                                           : "auto:simp",
                    t, t_sym, t_num, t_sol,
                    flops / t_num * 1e-9, rel_residual(PK, x, pb), ok ? "" : "  (factorisation failed)");
        if (t >= 2) {
          std::printf("%-10s   schedule: %zu groups, %.0f%% of the work in independent subtrees; %zu supernodes, "
                      "the widest %llu columns\n",
                      mat.name.c_str(), s.num_groups(), s.work > 0.0 ? 100.0 * s.subtree_work / s.work : 0.0,
                      s.num_supernodes(), static_cast<unsigned long long>(s.max_cols));
        }
        std::fflush(stdout);
      });
    }
  }
}

void bench_kernel(std::size_t n, double seconds) {
  namespace k = quorix::linalg::sldl::detail;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const std::size_t depth : {std::size_t{64}, std::size_t{256}}) {
    std::vector<double> A(n * depth), B(n * depth), C(n * n);
    for (auto* v : {&A, &B, &C}) {
      for (auto& x : *v) x = u(rng);
    }
    for (const k::GemmKernel kernel : {k::GemmKernel::Baseline, k::GemmKernel::Avx2, k::GemmKernel::Avx512}) {
      if (!k::gemm_kernel_supported(kernel)) continue;
      const double t = min_time(seconds, [&] {
        k::gemm_nt_sub(kernel, n, n, depth, A.data(), n, B.data(), n, C.data(), n, false);
      });
      std::printf("kernel %-8s %zux%zux%zu %7.2f GFLOP/s\n", std::string(k::gemm_kernel_name(kernel)).c_str(), n, n,
                  depth, 2.0 * static_cast<double>(n * n * depth) / t * 1e-9);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::vector<Named> mats;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    const bool has_value = a + 1 < argc;
    if (arg == "--threads" && has_value) {
      opt.threads.clear();
      for (const auto& t : split(argv[++a])) opt.threads.push_back(std::stoul(t));
    } else if (arg == "--engines" && has_value) {
      opt.engines = split(argv[++a]);
    } else if (arg == "--seconds" && has_value) {
      opt.seconds = std::stod(argv[++a]);
    } else if (arg == "--kernel" && has_value) {
      bench_kernel(std::stoull(argv[++a]), opt.seconds);
    } else if (arg == "--save-perm" && has_value) {
      opt.perm_dir = argv[++a];
    } else if (arg == "--grid" && has_value) {
      const std::uint64_t k = std::stoull(argv[++a]);
      mats.push_back({"GRID" + std::to_string(k), grid_kkt(k), true});
    } else if (arg == "--dense" && has_value) {
      const std::uint64_t n = std::stoull(argv[++a]);
      mats.push_back({"DENSE" + std::to_string(n), dense_kkt(n), true});
    } else {
      std::string name = arg.substr(arg.find_last_of('/') + 1);
      name = name.substr(0, name.find('.'));
      mats.push_back({name, read_kkt(arg)});
    }
  }
  std::printf("%-10s %8s %9s %10s %10s %-10s %2s %9s %9s %9s %7s %10s\n", "matrix", "n", "nnzA", "nnzL", "pattern",
              "engine", "th", "symbolic", "numeric", "solve", "GFLOP/s", "residual");
  for (const Named& m : mats) bench_matrix(m, opt);
  return 0;
}
