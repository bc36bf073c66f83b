#include "gpu/cuda/kernels.hpp"

namespace tarn::gpu::cuda {

// Grid-stride loops: thread t starts at word blockIdx * blockDim + threadIdx and steps by
// gridDim * blockDim. The burn's update x <- fma(x, 1 - 2^-23, 1e-7) converges to a finite
// fixed point, so no chain reaches infinity, NaN or denormals; the final sum keeps every
// chain alive through the compiler.
const char kKernelsPtx[] = R"PTX(.version 7.0
.target sm_52
.address_size 64

.visible .entry tarn_fill(
	.param .u64 tarn_fill_buf,
	.param .u64 tarn_fill_n,
	.param .u64 tarn_fill_base,
	.param .u32 tarn_fill_pattern,
	.param .u32 tarn_fill_mode
)
{
	.reg .pred 	%p<4>;
	.reg .b32 	%r<12>;
	.reg .b64 	%rd<12>;

	ld.param.u64 	%rd1, [tarn_fill_buf];
	ld.param.u64 	%rd2, [tarn_fill_n];
	ld.param.u64 	%rd3, [tarn_fill_base];
	ld.param.u32 	%r1, [tarn_fill_pattern];
	ld.param.u32 	%r2, [tarn_fill_mode];
	cvta.to.global.u64 	%rd1, %rd1;
	mov.u32 	%r3, %ctaid.x;
	mov.u32 	%r4, %ntid.x;
	mov.u32 	%r5, %tid.x;
	mov.u32 	%r6, %nctaid.x;
	mul.wide.u32 	%rd4, %r3, %r4;
	cvt.u64.u32 	%rd5, %r5;
	add.u64 	%rd4, %rd4, %rd5;
	mul.wide.u32 	%rd6, %r6, %r4;
	setp.ge.u64 	%p1, %rd4, %rd2;
	@%p1 bra 	FILL_DONE;
	setp.ne.u32 	%p2, %r2, 0;
FILL_LOOP:
	mov.u32 	%r7, %r1;
	@!%p2 bra 	FILL_STORE;
	add.u64 	%rd7, %rd4, %rd3;
	cvt.u32.u64 	%r8, %rd7;
	shr.u64 	%rd8, %rd7, 32;
	cvt.u32.u64 	%r9, %rd8;
	mul.lo.u32 	%r10, %r9, -1640531527;
	xor.b32 	%r7, %r8, %r10;
	xor.b32 	%r7, %r7, %r1;
FILL_STORE:
	shl.b64 	%rd9, %rd4, 2;
	add.u64 	%rd10, %rd1, %rd9;
	st.global.u32 	[%rd10], %r7;
	add.u64 	%rd4, %rd4, %rd6;
	setp.lt.u64 	%p3, %rd4, %rd2;
	@%p3 bra 	FILL_LOOP;
FILL_DONE:
	ret;
}

.visible .entry tarn_check(
	.param .u64 tarn_check_buf,
	.param .u64 tarn_check_n,
	.param .u64 tarn_check_base,
	.param .u32 tarn_check_pattern,
	.param .u32 tarn_check_mode,
	.param .u64 tarn_check_counter
)
{
	.reg .pred 	%p<5>;
	.reg .b32 	%r<12>;
	.reg .b64 	%rd<12>;

	ld.param.u64 	%rd1, [tarn_check_buf];
	ld.param.u64 	%rd2, [tarn_check_n];
	ld.param.u64 	%rd3, [tarn_check_base];
	ld.param.u32 	%r1, [tarn_check_pattern];
	ld.param.u32 	%r2, [tarn_check_mode];
	ld.param.u64 	%rd11, [tarn_check_counter];
	cvta.to.global.u64 	%rd1, %rd1;
	cvta.to.global.u64 	%rd11, %rd11;
	mov.u32 	%r3, %ctaid.x;
	mov.u32 	%r4, %ntid.x;
	mov.u32 	%r5, %tid.x;
	mov.u32 	%r6, %nctaid.x;
	mul.wide.u32 	%rd4, %r3, %r4;
	cvt.u64.u32 	%rd5, %r5;
	add.u64 	%rd4, %rd4, %rd5;
	mul.wide.u32 	%rd6, %r6, %r4;
	setp.ge.u64 	%p1, %rd4, %rd2;
	@%p1 bra 	CHECK_DONE;
	setp.ne.u32 	%p2, %r2, 0;
CHECK_LOOP:
	mov.u32 	%r7, %r1;
	@!%p2 bra 	CHECK_LOAD;
	add.u64 	%rd7, %rd4, %rd3;
	cvt.u32.u64 	%r8, %rd7;
	shr.u64 	%rd8, %rd7, 32;
	cvt.u32.u64 	%r9, %rd8;
	mul.lo.u32 	%r10, %r9, -1640531527;
	xor.b32 	%r7, %r8, %r10;
	xor.b32 	%r7, %r7, %r1;
CHECK_LOAD:
	shl.b64 	%rd9, %rd4, 2;
	add.u64 	%rd10, %rd1, %rd9;
	ld.global.u32 	%r11, [%rd10];
	setp.ne.u32 	%p4, %r11, %r7;
	@%p4 red.global.add.u64 	[%rd11], 1;
	add.u64 	%rd4, %rd4, %rd6;
	setp.lt.u64 	%p3, %rd4, %rd2;
	@%p3 bra 	CHECK_LOOP;
CHECK_DONE:
	ret;
}

.visible .entry tarn_burn(
	.param .u64 tarn_burn_out,
	.param .u32 tarn_burn_iters
)
{
	.reg .pred 	%p<3>;
	.reg .b32 	%r<8>;
	.reg .f32 	%f<16>;
	.reg .b64 	%rd<5>;

	ld.param.u64 	%rd1, [tarn_burn_out];
	ld.param.u32 	%r1, [tarn_burn_iters];
	cvta.to.global.u64 	%rd1, %rd1;
	mov.u32 	%r2, %ctaid.x;
	mov.u32 	%r3, %ntid.x;
	mov.u32 	%r4, %tid.x;
	mad.lo.u32 	%r5, %r2, %r3, %r4;
	cvt.rn.f32.u32 	%f9, %r5;
	mul.rn.f32 	%f9, %f9, 0f33800000;
	add.rn.f32 	%f1, %f9, 0f3F000000;
	add.rn.f32 	%f2, %f9, 0f3F100000;
	add.rn.f32 	%f3, %f9, 0f3F200000;
	add.rn.f32 	%f4, %f9, 0f3F300000;
	add.rn.f32 	%f5, %f9, 0f3F400000;
	add.rn.f32 	%f6, %f9, 0f3F500000;
	add.rn.f32 	%f7, %f9, 0f3F600000;
	add.rn.f32 	%f8, %f9, 0f3F700000;
	mov.u32 	%r6, 0;
	setp.eq.u32 	%p1, %r1, 0;
	@%p1 bra 	BURN_STORE;
BURN_LOOP:
	fma.rn.f32 	%f1, %f1, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f1, %f1, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f1, %f1, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f1, %f1, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
	add.u32 	%r6, %r6, 1;
	setp.lt.u32 	%p2, %r6, %r1;
	@%p2 bra 	BURN_LOOP;
BURN_STORE:
	add.rn.f32 	%f10, %f1, %f2;
	add.rn.f32 	%f11, %f3, %f4;
	add.rn.f32 	%f10, %f10, %f11;
	add.rn.f32 	%f12, %f5, %f6;
	add.rn.f32 	%f13, %f7, %f8;
	add.rn.f32 	%f12, %f12, %f13;
	add.rn.f32 	%f10, %f10, %f12;
	mul.wide.u32 	%rd2, %r5, 4;
	add.u64 	%rd3, %rd1, %rd2;
	st.global.f32 	[%rd3], %f10;
	ret;
}
)PTX";

}  // namespace tarn::gpu::cuda
