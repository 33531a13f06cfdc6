// The built library, loaded by path the way the platform's loader does:
// every unmangled symbol of its exported interface resolves (the front door,
// the log controls, the op-package loader tables, the lock, semaphore and
// pipe fast paths, the OS layer, the run-list executors and the hand-written
// kernels).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Opens the shared library from a path fixed at build time and looks up each name of one table by
// its plain C spelling. Names that don't resolve are gathered first and judged once at the end, so
// a single run tells how many are gone. The fixture owns the library handle: it opens it before
// the test body and closes it afterwards. The check goes one way: a listed name must resolve, but
// a changed signature or an extra export goes unnoticed. The table is in byte order, capitals
// first, so a duplicate would stand next to its twin.
constexpr char const* kExportedNames[] = {
    "GetLogCallbackFunc", "GetLogPriorityLevel", "SetLogPriorityLevel", "YCbCr420PseudoPlanarToRGB888_cwu_asm",
    "YCrCb420PseudoPlanarToRGB888_cwu_asm", "avgpoolb2x2t_stride2_00", "avgpoolb3x3t_slice_stride1x1_11",
    "avgpoolb3x3t_stride2x2_00", "batch2space2x2_b", "batch2space2x2_h", "concat_depth2_pow2_crouton_b",
    "concat_depth2_pow2_crouton_h", "concat_depth_block_b", "concat_depth_block_h", "concat_depth_crouton_b",
    "concat_depth_crouton_h", "concat_height_crouton_b", "continue_execution_fast",
    "continue_execution_vector_thread", "conv3x3s4_s2d_b", "conv3x3s4_s2d_h", "convert_from_crouton_b_align",
    "convert_ycbcr420_rgb888", "convert_ycrcb420_rgb888", "crouton_cm_to_sm2x2",
    "cwu_argminmax_depth_dLE32_crouton_b", "cwu_argminmax_depth_short_b", "cwu_prelu_u8", "decimate2x2_b_00",
    "decimate2x2_b_withscaling_00", "depth3to4_fill_cwu", "depth4to3_cwu", "depthslice_copy_cwu",
    "dunor_kdu_v2_domains_skel_handle_invoke", "dunor_kdu_v2_domains_skel_handle_invoke_uri",
    "dunor_kdu_v2_domains_skel_handle_invoke_vemc_version", "dwconv_vec_select", "dwconvbbb3x3t_stride2",
    "dwconvbbb5x5t_stride2_00", "dwconvhbb_vec_c", "dwconvhbh3x3_stride2_vec", "dwconvhbh3x3t_stride2",
    "dwconvhbh_vec_a", "dwconvhbh_vec_b", "dwconvhbh_vec_d", "elementwise_add_crouton_u16",
    "elementwise_add_crouton_u8", "elementwise_addflat111d_crouton_u8", "elementwise_mul111d_crouton_u8",
    "elementwise_mul_crouton_u8", "execute_transpose", "expand_diagonal_h", "inconv_im2col_2x2s2d3_b",
    "inconv_im2col_3x3s1d1_h", "inconv_im2col_3x3s1d3_b", "inconv_im2col_3x3s1d3_h", "inconv_im2col_3x3s2d1_b",
    "inconv_im2col_3x3s2d3_b", "inconv_im2col_3x3s2d3_h", "inconv_im2col_4x4s4_b", "inconv_im2col_4x4s4d1_h",
    "maxpoolb2x2t_slice_stride2x2_00", "maxpoolb3x3t_slice_stride2x2_00", "nn_barrier_wait", "nn_dma_mmap",
    "nn_dma_munmap", "nn_mutex_lock_fastpath", "nn_mutex_lock_slowpath", "nn_mutex_trylock_fastpath",
    "nn_mutex_unlock_fastpath", "nn_mutex_unlock_slowpath", "nn_os_cpu_powernap", "nn_os_deinit_perf_hysteresis",
    "nn_os_destroy_client", "nn_os_dlbc_close", "nn_os_dlbc_create_aperture", "nn_os_dlbc_open",
    "nn_os_dlbc_release_aperture", "nn_os_dlbc_supported", "nn_os_get_current_thread_priority",
    "nn_os_get_main_thread_priority", "nn_os_get_shared_pool_memory", "nn_os_init_perf_hysteresis", "nn_os_mc_active",
    "nn_os_mc_attach_core", "nn_os_mc_check_metadata", "nn_os_mc_core_base", "nn_os_mc_core_index",
    "nn_os_mc_counter_base", "nn_os_mc_supported", "nn_os_mc_sync_read", "nn_os_mc_sync_slot", "nn_os_mc_sync_write",
    "nn_os_num_cwu_threads", "nn_os_set_current_thread_priority", "nn_os_set_max_cwu_threads",
    "nn_os_vtcm_get_hardware_size", "nn_os_vtcm_set_window", "nn_os_vtcm_ztu_acquire",
    "nn_os_vtcm_ztu_cached_acquire", "nn_os_vtcm_ztu_cached_release", "nn_os_vtcm_ztu_release",
    "nn_os_vtcm_ztu_release_status", "nn_os_ztu_power_off", "nn_os_ztu_power_on", "nn_pipe_recv_fastpath",
    "nn_pipe_recv_slowpath", "nn_pipe_send_multi_fastpath", "nn_pipe_send_multi_slowpath", "nn_sem_add_fastpath",
    "nn_sem_add_fastpath_withret", "nn_sem_add_slowpath", "nn_sem_add_slowpath_withret", "nn_sem_sub_fastpath",
    "nn_sem_sub_slowpath", "os_cleana", "os_cleang", "os_dcache_cleaninv", "os_dcache_inv", "os_dcvs_vote",
    "os_dcvs_vote_turbo", "os_deinit", "os_dlclose", "os_dlopen", "os_dlsym", "os_get_vector_units",
    "os_thread_create", "os_vector_acquire", "os_vector_release", "os_ztu_clock_vote", "os_ztu_lock", "os_ztu_unlock",
    "prelu_h_111d", "pv3_load_functions", "pv3_load_op_package_functions", "reset_dma", "resizebilin_b_x4",
    "s2d4x4_shortd_crtout_b", "s2d4x4_shortd_crtout_h", "s2d4x4_shortd_d2_b", "s2d4x4_shortd_d2_h",
    "s2d4x4_shortd_d4_b", "s2d4x4_shortd_d4_h", "scatter_tile_u16", "scatter_tile_u32", "scatter_tile_u8",
    "setup_transpose", "softmax_b_approx_crouton", "space16x16tobatch_h", "space1x2todepth_b_stride2",
    "space1x2todepth_h_stride2", "space24x24tobatch_h", "space2x1todepth_b_stride2", "space2x1todepth_h_stride2",
    "space2x2tobatch_b", "space2x2tobatch_b_00", "space2x2tobatch_h", "space2x2tobatch_h_00",
    "space2x2todepth_b_stride2", "space2x2todepth_h_stride2", "space2x2todepth_h_stride2_align", "space4x4tobatch_h",
    "space8x8tobatch_h", "space_to_batch_crouton_b", "space_to_batch_crouton_h", "transpose_hw_crouton_b",
    "transpose_hw_crouton_h", "transpose_wd_crouton_b", "transpose_wd_crouton_h", "vmemcpy_2d_asm",
    "vmemcpy_2d_general_asm", "vmemcpy_2d_short_general", "vmemcpy_3d_short_general", "vmemcpy_h", "vmemset_2d_h",
    "vmemset_32_2d_asm", "vmemset_32_2d_general_asm", "vmemset_h", "vmemu_partial_store", "vrdelta1", "vrdelta2",
    "weights_tap_position", "weights_tap_position_s2x2", "x2s_opt_general_b", "x2s_opt_w3_b", "ztu_conv_ctl_dilate",
    "ztu_conv_ctl_s1", "ztu_conv_ctl_s1_1x1", "ztu_conv_ctl_s1_1x1_bnb", "ztu_conv_ctl_s1_bnb", "ztu_conv_ctl_s2",
    "ztu_conv_ctl_s2_bnb", "ztu_convbbb1x1_stride1", "ztu_convbbb1xN_stride2", "ztu_convbbbNx1_stride2",
    "ztu_convbbb_dilate_stride1", "ztu_convbbb_stride1", "ztu_convbbb_stride2", "ztu_convhbh1x1_stride1",
    "ztu_convhbh1xN_stride2", "ztu_convhbhNx1_stride2", "ztu_convhbh_dilate_stride1", "ztu_convhbh_stride1",
    "ztu_convhbh_stride2", "ztu_convhbh_w5_stride1", "ztu_convhbh_wide_stride1", "ztu_convhbh_wide_stride1_above",
    "ztu_gen2_convbbb1x1_stride1", "ztu_gen2_convbbb1x1deep_stride1", "ztu_gen2_convbbb1xN_stride2",
    "ztu_gen2_convbbbNx1_stride2", "ztu_gen2_convbbb_dilate_stride1", "ztu_gen2_convbbb_stride1",
    "ztu_gen2_convbbb_stride2", "ztu_gen2_convbnb1x1_stride1", "ztu_gen2_convbnb1x1deep_stride1",
    "ztu_gen2_convbnb_dilate_stride1", "ztu_gen2_convbnb_stride1", "ztu_gen2_convbnb_stride1_aligned",
    "ztu_gen2_convbnb_stride2", "ztu_gen2_convhbh1x1_stride1", "ztu_gen2_convhbh1xN_stride2",
    "ztu_gen2_convhbhNx1_stride2", "ztu_gen2_convhbh_dilate_stride1", "ztu_gen2_convhbh_stride1",
    "ztu_gen2_convhbh_stride2", "ztu_gen2_convhbh_w5_stride1", "ztu_gen2_convhbh_wide_stride1",
    "ztu_gen2_convhbh_wide_stride1_above", "ztu_gen2_convhhh1x1_stride1", "ztu_gen2_convhhh1xN_stride2",
    "ztu_gen2_convhhhNx1_stride2", "ztu_gen2_convhhh_dilate_stride1", "ztu_gen2_convhhh_stride1",
    "ztu_gen2_convhhh_stride2", "ztu_gen2_convhhh_w5_stride1", "ztu_gen2_convhhh_wide_stride1",
    "ztu_gen2_convhhh_wide_stride1_above",
};

// GoogleTest builds a new fixture object for each test, so handle_ starts out null and the library
// is opened and closed around each one.
class LibraryExports : public ::testing::Test {
 protected:
  // Leaves by one of three ways: skipped with a null handle, failed with a null handle, or with
  // the library open. GoogleTest runs the test body only in the last case, which is why the body
  // uses handle_ without checking it.
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so dlopen is not reached with an empty path. The std::string
    // wrapper is there only to ask the macro's literal whether it is empty.
    if (std::string(KDU_SKEL_LIBRARY_PATH).empty()) GTEST_SKIP() << "this build makes no shared library";
    // RTLD_NOW binds the library's undefined functions during this call, so an unmet dependency
    // fails here and not at some later first call. RTLD_LOCAL keeps the library's symbols out of
    // the global scope, so lookups have to go through this handle.
    handle_ = dlopen(KDU_SKEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    // dlerror describes the latest failure and clears it when read, so it has to be asked before
    // another dl call. The streamed part is evaluated only if the assertion fails.
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  // GoogleTest calls this after a skipped or failed SetUp too, so it can't assume that a library
  // was opened.
  void TearDown() override {
    // dlclose needs a handle that dlopen returned; null is not one.
    if (handle_ != nullptr) dlclose(handle_);
  }
  // Null until dlopen succeeds. A null handle must not reach dlsym: on glibc that value is
  // RTLD_DEFAULT, which searches the symbols of the whole process instead of this library.
  void* handle_ = nullptr;
};

// dlsym applies no C++ name mangling, so an entry resolves only while its definition keeps C
// linkage and default visibility. A function that loses either one fails here even though the
// library still builds and loads.
TEST_F(LibraryExports, EveryNameOfTheExportedInterfaceResolves) {
  std::vector<std::string> missing;
  for (char const* name : kExportedNames) {
    // Null counts as absent, which suits functions because a defined one has a non-null address.
    // The search covers the library and then the libraries it depends on. Nothing found here is
    // called, so the test needs no particular hardware state.
    if (dlsym(handle_, name) == nullptr) missing.push_back(name);
  }
  // The message calls front(), which is undefined on an empty vector. That works because
  // GoogleTest evaluates the streamed operands only when the expectation fails, and then at least
  // one name is present.
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first: " << missing.front();
}

}  // namespace
